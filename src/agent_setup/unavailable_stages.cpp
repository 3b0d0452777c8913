/*
 * Implements every stage as a refusal for builds that cannot set up an agent. run_stages awaits
 * ensure_node_runtime before any other stage, and its failure with the kSetupUnavailable text ends
 * the job there. The remaining methods still answer consistently, with empty, none, false or the
 * same error, in case they are called directly.
 */
#include "agent_setup/unavailable_stages.hpp"

#include "agent_setup/agent_texts.hpp"

namespace orvane {

namespace asio = boost::asio;

namespace {
// A single source for the sentence, so every failing stage reports the same text.
Error unavailable() { return Error{std::string(agent_texts::kSetupUnavailable)}; }
}  // namespace

asio::awaitable<Result<std::filesystem::path>> UnavailableStages::ensure_node_runtime(const SetupJob&,
                                                                                     std::filesystem::path) {
  co_return std::unexpected(unavailable());
}

std::string UnavailableStages::compose_search_path(const std::filesystem::path&, const std::filesystem::path&) {
  return {};
}

std::optional<std::filesystem::path> UnavailableStages::find_tool(std::string_view, std::string_view) {
  return std::nullopt;
}

asio::awaitable<Result<void>> UnavailableStages::install_tool(AgentKind, std::filesystem::path, std::filesystem::path,
                                                              std::string) {
  co_return std::unexpected(unavailable());
}

// Answers no instead of an error, as the interface counts every failure as not signed in.
asio::awaitable<bool> UnavailableStages::is_signed_in(AgentKind, std::filesystem::path, std::string) {
  co_return false;
}

asio::awaitable<Result<void>> UnavailableStages::run_sign_in(const SetupJob&, AgentKind, std::filesystem::path,
                                                             std::string) {
  co_return std::unexpected(unavailable());
}

asio::awaitable<std::optional<Error>> UnavailableStages::run_bridge(const SetupJob&, AgentKind, std::filesystem::path,
                                                                    std::string, std::filesystem::path) {
  // The error is returned directly, because this stage reports failure through its optional rather
  // than a Result.
  co_return unavailable();
}

}  // namespace orvane
