#pragma once

#include "agent_setup/agent_manager.hpp"
#include "agent_setup/setup_job.hpp"
#include "agent_setup/setup_stages.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::testing {

// Polls until the condition holds or the time is up; returns the condition's last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// A bridge that only records what is done to it.
struct BridgeRecord {
  int started = 0;
  int stopped = 0;
  std::vector<std::chrono::steady_clock::time_point> stop_times;
};

// Setup stages whose outcomes a test chooses, recording every call a job makes together with the status the
// job had set when it made it. Without further scripting a job runs through to a bridge that connects and then
// stays up until the job is superseded, the way a healthy setup does.
class ScriptedStages final : public SetupStages {
 public:
  // Script, set before the jobs run.
  std::optional<Error> node_error;
  std::set<std::string> tools{"codex", "claude", "gemini"};  // commands find_tool finds
  bool install_provides_tool = true;
  std::optional<Error> install_error;
  std::set<AgentKind> signed_in{AgentKind::codex, AgentKind::claude, AgentKind::gemini};
  bool sign_in_signs_in = true;
  bool sign_in_waits_for_code = false;  // the sign-in ends only when a code arrives (or the job is superseded)
  bool code_writes_fail = false;
  std::chrono::milliseconds code_write_time{1};
  std::optional<Error> sign_in_error;
  // Replaces the default bridge when set.
  std::function<boost::asio::awaitable<std::optional<Error>>(const SetupJob&)> bridge;

  // The manager whose status the calls without a job record.
  void observe(std::weak_ptr<AgentManager> manager);

  // Jobs of a held kind wait at the start of every stage until it is released.
  void hold(AgentKind kind);
  void release(AgentKind kind);
  // How many jobs wait inside a stage because their kind is held.
  int waiting() const;

  std::vector<std::string> calls() const;
  std::vector<std::string> codes_received() const;
  BridgeRecord bridges() const;
  // Whether the last sign-in input that was offered has been closed by every owner.
  bool last_input_closed() const;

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

  // The default bridge, for scripts that add something before or after it.
  boost::asio::awaitable<std::optional<Error>> healthy_bridge(const SetupJob& job);
  // A bridge handle that reports to this script; for tests that drive the manager directly.
  std::unique_ptr<BridgeProcess> make_bridge();

 private:
  class RecordingInput;
  class RecordingBridge;

  boost::asio::awaitable<void> wait_while_held(AgentKind kind);
  void record(std::string call);
  void record_with_status(const AgentManager& manager, std::string call);

  mutable std::mutex mutex_;
  std::set<AgentKind> held_;
  int waiting_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> codes_;
  BridgeRecord bridges_;
  std::weak_ptr<AgentManager> observed_;
  std::weak_ptr<SigninInput> last_input_;
  bool offered_input_ = false;
};

}  // namespace orvane::testing
