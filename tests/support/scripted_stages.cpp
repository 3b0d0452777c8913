/*
 * Each scripted stage first waits while its agent kind is held, then records its call under one
 * mutex and returns the outcome that the public script fields choose. Sign-in hands the manager a
 * recording input and a login address and can wait for a code. The default bridge hands the
 * manager a recording handle and stays connected until the job's generation stops being current.
 * Tests read the recorded calls, codes and bridge counts back through accessors that copy them
 * under the same mutex.
 */
#include "support/scripted_stages.hpp"

#include "agent_setup/saved_choice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace orvane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Errors, cancellation included, come back as a tuple rather than an exception, so a cancelled
// pause just ends.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer{co_await asio::this_coro::executor, duration};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Past the deadline the condition is checked once more, so a change that lands during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ScriptedStages::RecordingInput final : public SigninInput {
 public:
  explicit RecordingInput(ScriptedStages& script) : script_(script) {}

  asio::awaitable<Result<void>> write_all(std::string bytes) override {
    // The delay comes before the lock, so a slow write does not block the recorders; a failing
    // write records no code and leaves received() false.
    co_await pause(script_.code_write_time);
    std::lock_guard lock(script_.mutex_);
    if (script_.code_writes_fail) co_return std::unexpected(Error{"Broken pipe"});
    script_.codes_.push_back(std::move(bytes));
    received_ = true;
    co_return Result<void>{};
  }

  bool received() const {
    std::lock_guard lock(script_.mutex_);
    return received_;
  }

 private:
  ScriptedStages& script_;
  bool received_ = false;  // guarded by script_.mutex_
};

class ScriptedStages::RecordingBridge final : public BridgeProcess {
 public:
  explicit RecordingBridge(ScriptedStages& script) : script_(script) {
    std::lock_guard lock(script_.mutex_);
    ++script_.bridges_.started;
  }
  void stop() override {
    std::lock_guard lock(script_.mutex_);
    ++script_.bridges_.stopped;
    script_.bridges_.stop_times.push_back(std::chrono::steady_clock::now());
  }
  // No real process stands behind this handle, so there is no group to signal.
  std::optional<pid_t> process_group() const override { return std::nullopt; }

 private:
  ScriptedStages& script_;
};

void ScriptedStages::hold(AgentKind kind) {
  std::lock_guard lock(mutex_);
  held_.insert(kind);
}

void ScriptedStages::release(AgentKind kind) {
  std::lock_guard lock(mutex_);
  held_.erase(kind);
}

std::vector<std::string> ScriptedStages::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedStages::codes_received() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

BridgeRecord ScriptedStages::bridges() const {
  std::lock_guard lock(mutex_);
  return bridges_;
}

bool ScriptedStages::last_input_closed() const {
  std::lock_guard lock(mutex_);
  // False before any sign-in has offered an input; afterwards true once every shared owner has
  // released that input.
  return offered_input_ && last_input_.expired();
}

std::unique_ptr<BridgeProcess> ScriptedStages::make_bridge() { return std::make_unique<RecordingBridge>(*this); }

int ScriptedStages::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// Polls every 2 ms. The counted flag makes a waiting job add one to waiting_ on its first pass and
// take it back once on release, however many passes it makes. The lock is dropped before each
// pause so hold, release and the other stages can take it meanwhile.
asio::awaitable<void> ScriptedStages::wait_while_held(AgentKind kind) {
  bool counted = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!held_.contains(kind)) {
        if (counted) --waiting_;
        co_return;
      }
      if (!counted) ++waiting_;
      counted = true;
    }
    co_await pause(2ms);
  }
}

void ScriptedStages::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void ScriptedStages::observe(std::weak_ptr<AgentManager> manager) {
  std::lock_guard lock(mutex_);
  observed_ = std::move(manager);
}

void ScriptedStages::record_with_status(const AgentManager& manager, std::string call) {
  auto status = manager.snapshot();
  // Recorded as "<call> [<step name>: <detail>]", with "-" standing for a missing detail.
  record(std::move(call) + " [" + std::string(step_name(status.step)) + ": " + status.detail.value_or("-") + "]");
}

asio::awaitable<Result<std::filesystem::path>> ScriptedStages::ensure_node_runtime(const SetupJob& job,
                                                                                  std::filesystem::path) {
  co_await wait_while_held(job.kind);
  record_with_status(*job.manager, "ensure_node_runtime");
  if (node_error) co_return std::unexpected(*node_error);
  co_return std::filesystem::path("/runtime/node/bin");
}

std::string ScriptedStages::compose_search_path(const std::filesystem::path& node_bin,
                                                const std::filesystem::path&) {
  record("compose_search_path " + node_bin.string());
  // With node_bin "/runtime/node/bin" from ensure_node_runtime this gives
  // "/runtime/node/bin:/usr/bin".
  return node_bin.string() + ":/usr/bin";
}

std::optional<std::filesystem::path> ScriptedStages::find_tool(std::string_view command, std::string_view) {
  // Recorded before locking, because record takes the same non-recursive mutex itself.
  record("find_tool " + std::string(command));
  std::lock_guard lock(mutex_);
  if (!tools.contains(std::string(command))) return std::nullopt;
  return std::filesystem::path("/usr/bin") / command;
}

asio::awaitable<Result<void>> ScriptedStages::install_tool(AgentKind kind, std::filesystem::path,
                                                           std::filesystem::path, std::string) {
  co_await wait_while_held(kind);
  std::shared_ptr<AgentManager> manager;
  {
    std::lock_guard lock(mutex_);
    manager = observed_.lock();
  }
  if (manager) {
    record_with_status(*manager, "install_tool " + std::string(agent_id(kind)));
  } else {
    record("install_tool " + std::string(agent_id(kind)));
  }
  // A scripted install error wins, and the tool is then not added, so a later find_tool still
  // misses it.
  if (install_error) co_return std::unexpected(*install_error);
  if (install_provides_tool) {
    std::lock_guard lock(mutex_);
    tools.insert(std::string(agent_info(kind).command));
  }
  co_return Result<void>{};
}

asio::awaitable<bool> ScriptedStages::is_signed_in(AgentKind kind, std::filesystem::path tool, std::string) {
  record("is_signed_in " + tool.string());
  std::lock_guard lock(mutex_);
  co_return signed_in.contains(kind);
}

asio::awaitable<Result<void>> ScriptedStages::run_sign_in(const SetupJob& job, AgentKind kind,
                                                          std::filesystem::path, std::string) {
  co_await wait_while_held(kind);
  record_with_status(*job.manager, "run_sign_in " + std::string(agent_id(kind)));
  auto& manager = *job.manager;
  auto input = std::make_shared<RecordingInput>(*this);
  {
    std::lock_guard lock(mutex_);
    last_input_ = input;
    offered_input_ = true;
  }
  manager.offer_signin_input(job.generation, input);
  // Only Claude's sign-in is marked as taking a typed code.
  manager.set_accepts_code(job.generation, kind == AgentKind::claude);
  manager.offer_login_url(job.generation, "https://sign-in.example/" + std::string(agent_id(kind)));
  while (sign_in_waits_for_code && !input->received() && manager.is_current(job.generation)) co_await pause(2ms);
  // The input, the code flag and the address are withdrawn whichever way the wait ended, before
  // any scripted error is returned.
  manager.withdraw_signin_input(*input);
  manager.set_accepts_code(job.generation, false);
  manager.clear_login_url(job.generation);
  if (sign_in_error) co_return std::unexpected(*sign_in_error);
  if (sign_in_signs_in) {
    std::lock_guard lock(mutex_);
    signed_in.insert(kind);
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<Error>> ScriptedStages::run_bridge(const SetupJob& job, AgentKind kind,
                                                                 std::filesystem::path, std::string,
                                                                 std::filesystem::path data_directory) {
  co_await wait_while_held(kind);
  // The saved choice is read when the bridge starts and becomes part of the recorded call, so
  // tests can see what an earlier stage saved.
  auto saved = read_saved_choice(data_directory);
  record("run_bridge " + std::string(agent_id(kind)) + " saved=" +
         (saved ? std::string(agent_id(*saved)) : std::string("none")));
  if (bridge) co_return co_await bridge(job);
  co_return co_await healthy_bridge(job);
}

asio::awaitable<std::optional<Error>> ScriptedStages::healthy_bridge(const SetupJob& job) {
  auto& manager = *job.manager;
  const auto name = std::string(agent_info(job.kind).display_name);
  manager.set_progress(job.generation, AgentStep::connecting, "Connecting " + name + "…");
  // When the manager does not adopt the handle, the stage ends without an error and never reports
  // the agent as running.
  if (!manager.adopt_bridge_process(job.generation, make_bridge())) co_return std::nullopt;
  manager.set_running(job.generation, "device-" + std::string(agent_id(job.kind)), name + " is connected");
  while (manager.is_current(job.generation)) co_await pause(2ms);
  // Once superseded, the handle is taken back from the manager.
  manager.take_bridge_process(job.generation);
  co_return std::nullopt;
}

}  // namespace orvane::testing
