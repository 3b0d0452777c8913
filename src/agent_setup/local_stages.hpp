#pragma once

#include "agent_setup/node_release.hpp"
#include "agent_setup/setup_stages.hpp"
#include "platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class AppHandle;
class AsyncGate;

struct LocalStagesOptions {
  NodeRelease node = node_release_from_environment();
  std::chrono::milliseconds download_connect_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds sign_in_limit{std::chrono::seconds(900)};
  // How long a pasted code may take to reach a sign-in tool that does not read its input.
  std::chrono::milliseconds code_write_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(10)};
  // Default: orvane-bridge.js in the application's packaged-resource directory.
  std::optional<std::filesystem::path> bridge_script;
  // Reads one environment variable (HOME, USERPROFILE, PATH, GEMINI_CLI_HOME). Default: the process environment.
  std::function<std::optional<std::string>(const char*)> environment;
};

// The setup stages that do the real work on this computer: the Node.js runtime, the agent tool, its sign-in
// and the bridge. Every child process they start leads a process group of its own; the sign-in tools and npm
// are ended together with everything they started when the job they belong to is superseded, and the bridge
// through its handle in the agent manager.
class LocalStages final : public SetupStages {
 public:
  LocalStages(AppHandle& app, LocalStagesOptions options = {});
  ~LocalStages() override;

  boost::asio::awaitable<Result<std::filesystem::path>> ensure_node_runtime(
      const SetupJob& job, std::filesystem::path data_directory) override;
  std::string compose_search_path(const std::filesystem::path& node_bin,
                                  const std::filesystem::path& data_directory) override;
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
  void abandon_children() override;
  std::vector<pid_t> close_children() override;

  // The child processes of jobs (npm, sign-in tools, status checks) that are still running.
  const std::shared_ptr<ProcessGroupSet>& children() const { return children_; }

 private:
  std::optional<std::string> environment(const char* name) const;
  std::filesystem::path home_directory() const;
  boost::asio::awaitable<Result<void>> sign_in_with_commands(const SetupJob& job, AgentKind kind,
                                                             std::filesystem::path tool, std::string search_path);
  boost::asio::awaitable<Result<void>> sign_in_with_gemini(const SetupJob& job, std::filesystem::path tool,
                                                           std::string search_path);

  AppHandle& app_;
  LocalStagesOptions options_;
  std::shared_ptr<ProcessGroupSet> children_ = std::make_shared<ProcessGroupSet>();
  // Two jobs never unpack Node.js at the same time, nor run npm into the same prefix: a superseded job may
  // still be inside either when the next one arrives.
  std::unique_ptr<AsyncGate> unpack_gate_;
  std::unique_ptr<AsyncGate> install_gate_;
};

}  // namespace orvane
