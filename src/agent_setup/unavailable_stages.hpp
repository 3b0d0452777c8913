/*
 * Declares UnavailableStages, which overrides each pure virtual stage of SetupStages and nothing
 * more. abandon_children and close_children keep the base class's empty defaults, which fits a
 * class whose stages start no process. The parameter names are kept for reading only; the
 * definitions ignore every argument.
 */
#pragma once

#include "agent_setup/setup_stages.hpp"

namespace orvane {

// Stages for a build without agent setup: the first one a job reaches fails with a plain sentence, before
// anything is downloaded, installed or written.
class UnavailableStages final : public SetupStages {
 public:
  // This is the first stage method run_stages awaits, and it always fails, so no later stage runs
  // in a job.
  boost::asio::awaitable<Result<std::filesystem::path>> ensure_node_runtime(
      const SetupJob& job, std::filesystem::path data_directory) override;
  std::string compose_search_path(const std::filesystem::path& node_bin,
                                  const std::filesystem::path& data_directory) override;
  // Never finds a tool, so a caller would take the tool as missing.
  std::optional<std::filesystem::path> find_tool(std::string_view command, std::string_view search_path) override;
  boost::asio::awaitable<Result<void>> install_tool(AgentKind kind, std::filesystem::path node_bin,
                                                    std::filesystem::path data_directory,
                                                    std::string search_path) override;
  boost::asio::awaitable<bool> is_signed_in(AgentKind kind, std::filesystem::path tool,
                                            std::string search_path) override;
  boost::asio::awaitable<Result<void>> run_sign_in(const SetupJob& job, AgentKind kind, std::filesystem::path tool,
                                                   std::string search_path) override;
  boost::asio::awaitable<std::optional<Error>> run_bridge(const SetupJob& job, AgentKind kind,
                                                          std::filesystem::path node_bin, std::string search_path,
                                                          std::filesystem::path data_directory) override;
};

}  // namespace orvane
