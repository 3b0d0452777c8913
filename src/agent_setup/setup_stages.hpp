#pragma once

#include "agent_setup/agent_catalogue.hpp"
#include "platform/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct SetupJob;

// The standard input of a running sign-in process: the way a code the user pasted reaches the agent tool.
// Closed when the last owner releases it. A write of a short code must end, in success or failure, without the
// tool's help: a tool that never reads its input must not hold the request that delivers the code forever.
class SigninInput {
 public:
  virtual ~SigninInput() = default;

  // Writes every byte, or fails with the system's error text.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> write_all(std::string bytes) = 0;
};

// A running bridge process. The bridge leads a process group of its own, so releasing the handle leaves it
// running; only stop() ends it.
class BridgeProcess {
 public:
  virtual ~BridgeProcess() = default;

  // Ends the bridge and everything in its process group, and returns once the kill command has finished.
  // Cannot fail. The agent manager calls it with its lock held.
  virtual void stop() = 0;

  // The bridge's process group, which an exit waits for until it is empty; nothing when the bridge is no
  // process of this computer.
  virtual std::optional<pid_t> process_group() const = 0;
};

// What a SetupJob does outside this process: provide Node.js, find or install the agent tool, take the user
// through the tool's sign-in, and run the bridge. The job decides the order, the progress texts and what a
// resumed job may do; the stages only do the work. Every status change a stage makes goes through the
// AgentManager with the job's generation, so a superseded job's stages change nothing the user sees.
//
// Arguments of the coroutines are values because the stages may suspend for minutes.
class SetupStages {
 public:
  virtual ~SetupStages() = default;

  // The Node.js `bin` directory, downloading and unpacking the pinned release first when it is missing.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::filesystem::path>> ensure_node_runtime(
      const SetupJob& job, std::filesystem::path data_directory) = 0;

  // The PATH text every child process of the job receives.
  virtual std::string compose_search_path(const std::filesystem::path& node_bin,
                                          const std::filesystem::path& data_directory) = 0;

  // The first entry of the search path that holds the command, or nothing.
  virtual std::optional<std::filesystem::path> find_tool(std::string_view command, std::string_view search_path) = 0;

  // Installs the kind's npm package into the data directory's agents prefix.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> install_tool(AgentKind kind, std::filesystem::path node_bin,
                                                            std::filesystem::path data_directory,
                                                            std::string search_path) = 0;

  // Whether the tool's user is signed in with its provider. Every failure counts as no.
  virtual boost::asio::awaitable<bool> is_signed_in(AgentKind kind, std::filesystem::path tool,
                                                    std::string search_path) = 0;

  // Runs the tool's own sign-in until it ends. Success does not mean signed in: the job asks is_signed_in again.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> run_sign_in(const SetupJob& job, AgentKind kind,
                                                           std::filesystem::path tool, std::string search_path) = 0;

  // Runs the bridge, restarting it after an established connection is lost. Returns why it failed, or nothing
  // once the job has been superseded.
  virtual boost::asio::awaitable<std::optional<Error>> run_bridge(const SetupJob& job, AgentKind kind,
                                                                  std::filesystem::path node_bin,
                                                                  std::string search_path,
                                                                  std::filesystem::path data_directory) = 0;

  // Ends at once every child process the stages started (other than the bridge, which the manager stops through
  // its handle). The manager calls it, with its lock held, whenever it supersedes the running job, so nothing a
  // given-up job started outlives it. Must not call back into the manager.
  virtual void abandon_children() {}

  // For the application's exit: refuses to start any further child process and answers the process groups of
  // those the stages started that still run (the bridge aside), one whose start is under way among them, so that
  // the exit can ask them to end and wait until they have.
  virtual std::vector<pid_t> close_children() { return {}; }
};

}  // namespace orvane
