#pragma once

#include "agent_setup/agent_catalogue.hpp"
#include "agent_setup/agent_status.hpp"
#include "agent_setup/setup_job.hpp"
#include "agent_setup/setup_stages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class AppHandle;

// How an operation behind the agent endpoint ended: accepted (the setup runs in the background), done, or in
// conflict with the current state.
enum class AgentActionResult { accepted, done, conflict };

struct AgentManagerOptions {
  // Default: stages that refuse to run, for builds without agent setup.
  std::shared_ptr<SetupStages> stages;
  // Default: the application's per-user data directory from the environment.
  std::function<std::optional<std::filesystem::path>()> data_directory;
  // How long stop() lets the processes of the agent setup end by themselves before it kills them.
  std::chrono::milliseconds exit_grace{std::chrono::seconds(3)};
};

inline constexpr std::size_t kRecentOutputLines = 40;
inline constexpr std::size_t kRecentOutputLineCharacters = 300;

// Owns the agent status that the web client polls, starts and supersedes the background SetupJob, and holds
// the running sign-in's input and the bridge process. Created once at launch and shared by the launch code,
// the local server and every job.
//
// One lock guards the status, the generation, the sign-in input, the bridge process and the recent output.
// It is held only for short sections, except that stopping a bridge runs the kill command under it, so that no
// new bridge can be adopted between the decision and the kill.
//
// Jobs are superseded, never aborted: connect, resume, disconnect and stop raise the generation, and every
// write a job makes names its own generation and lands only while that is still the current one.
class AgentManager : public std::enable_shared_from_this<AgentManager> {
 public:
  static std::shared_ptr<AgentManager> create(AppHandle& app, std::string backend_origin,
                                              AgentManagerOptions options = {});

  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  AppHandle& app() const { return app_; }
  const std::string& backend_origin() const { return backend_origin_; }
  SetupStages& stages() const { return *stages_; }
  std::optional<std::filesystem::path> data_directory() const { return data_directory_(); }

  // Operations behind the agent endpoint and the launch sequence. None waits for a job.

  AgentStatus snapshot() const;
  // Supersedes whatever runs, stops the bridge and starts an interactive setup of the kind.
  void connect(AgentKind kind);
  // Starts a non-interactive setup of a choice saved by an earlier launch.
  void resume(AgentKind kind);
  // Supersedes whatever runs, stops the bridge, returns to idle and forgets the saved choice.
  void disconnect();
  // Connects the chosen agent again with a fresh bridge configuration; conflict when none is chosen.
  AgentActionResult repair();
  // Hands the code and a line feed to the waiting sign-in: done, or conflict when none waits or the write fails.
  boost::asio::awaitable<AgentActionResult> submit_code(std::string code);
  // Supersedes whatever runs, leaving the status as it is, and ends every process the setup started (the bridge
  // and what it runs, npm, a sign-in tool) before it returns: the terminate signal first, the kill signal to what
  // still runs after the exit grace. For exit and restart, after which nothing would be left to finish the job:
  // the stages start no child process after it. Blocks for at most the grace and a second more.
  void stop();

  // Writers for the stages of a job. Each changes nothing unless `generation` is still current.

  bool is_current(std::uint64_t generation) const;
  // Sets the step and its detail; any step but failed also clears the error.
  void set_progress(std::uint64_t generation, AgentStep step, std::string detail);
  // Keeps login_url, detail and device_id, which tell the user where the setup got to.
  void set_failed(std::uint64_t generation, std::string message);
  void set_accepts_code(std::uint64_t generation, bool accepts);
  // The first address a sign-in offers stays; later ones are ignored until clear_login_url.
  void offer_login_url(std::uint64_t generation, std::string url);
  void clear_login_url(std::uint64_t generation);
  void set_pairing(std::uint64_t generation, std::string code, std::string detail);
  void set_running(std::uint64_t generation, std::optional<std::string> device_id, std::string detail);
  void set_detail(std::uint64_t generation, std::string detail);

  // Writes agent.json while the job is current. A failure is ignored: it only costs the resume at the next
  // launch. Serialised with the deletion in disconnect, so a job that was current a moment ago cannot bring
  // back a choice the user has just disconnected.
  void save_choice(std::uint64_t generation, AgentKind kind, const std::filesystem::path& data_directory);

  // The sign-in input. Only a current job's sign-in can offer one, and a sign-in withdraws only its own, so
  // a superseded sign-in can neither take the user's code nor close the input of the one that replaced it.
  bool offer_signin_input(std::uint64_t generation, std::shared_ptr<SigninInput> input);
  void withdraw_signin_input(const SigninInput& input);

  // The bridge process. A superseded job's bridge is stopped at once instead of being adopted (false).
  bool adopt_bridge_process(std::uint64_t generation, std::unique_ptr<BridgeProcess> process);
  // Takes the job's bridge back once its output has ended; nothing when the job was superseded meanwhile.
  std::unique_ptr<BridgeProcess> take_bridge_process(std::uint64_t generation);

  // The last lines the sign-in and bridge processes printed, oldest first, each cut to 300 characters.
  void append_output(std::string_view line);
  void clear_recent_output();
  std::vector<std::string> recent_output() const;

 private:
  AgentManager(AppHandle& app, std::string backend_origin, AgentManagerOptions options);

  // The part of connect made under the lock; the job it returns is started after the lock is released.
  SetupJob begin_connect_locked(AgentKind kind);
  void stop_bridge_locked();
  void start(SetupJob job);

  template <typename Change>
  void write_if_current(std::uint64_t generation, Change&& change);

  AppHandle& app_;
  const std::string backend_origin_;
  const std::shared_ptr<SetupStages> stages_;
  const std::function<std::optional<std::filesystem::path>()> data_directory_;
  const std::chrono::milliseconds exit_grace_;

  mutable std::mutex mutex_;
  AgentStatus status_;                                // guarded by mutex_
  std::uint64_t generation_ = 0;                      // guarded by mutex_
  std::shared_ptr<SigninInput> signin_input_;         // guarded by mutex_
  const SigninInput* signin_input_in_use_ = nullptr;  // guarded by mutex_: the input a submit_code writes to
  std::unique_ptr<BridgeProcess> bridge_process_;     // guarded by mutex_
  std::deque<std::string> recent_output_;             // guarded by mutex_

  // Guards agent.json, whose writes and deletion must not overtake each other. Never taken under mutex_.
  std::mutex saved_choice_mutex_;
};

}  // namespace orvane
