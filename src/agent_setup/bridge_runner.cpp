// The bridge: started with the chosen agent, watched while it pairs and stays connected, restarted after an
// established connection is lost, and stopped together with everything it started.

#include "agent_setup/agent_manager.hpp"
#include "agent_setup/agent_texts.hpp"
#include "agent_setup/local_stages.hpp"
#include "agent_setup/output_text.hpp"
#include "platform/app_handle.hpp"
#include "platform/line_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>

namespace orvane {

namespace asio = boost::asio;

namespace {

constexpr auto kGroupKillGrace = std::chrono::seconds(2);

// The bridge leads its own process group, so the application's own end does not end it; stop() does.
class BridgeHandle final : public BridgeProcess {
 public:
  BridgeHandle(std::unique_ptr<ChildProcess> child, asio::any_io_executor executor)
      : child_(std::move(child)), executor_(std::move(executor)) {}

  // The terminate signal goes to the whole group, so the agents the bridge runs can end cleanly; the bridge
  // itself then gets the kill signal in case it ignores the first. What is left of the group after a grace
  // period is killed too: an agent that ignores the terminate signal must not outlive the bridge. The signals
  // are sent directly rather than through a kill command, so stopping never waits on another program while
  // the manager's lock is held.
  void stop() override {
    if (child_->exited()) return;
    child_->signal_group(SIGTERM);
    child_->signal_child(SIGKILL);
    auto timer = std::make_shared<asio::steady_timer>(executor_, kGroupKillGrace);
    timer->async_wait([timer, group = child_->pid()](boost::system::error_code) { ::kill(-group, SIGKILL); });
  }

  // The group outlives its leader while anything the bridge started still runs.
  std::optional<pid_t> process_group() const override { return child_->pid(); }

  ChildProcess& child() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  asio::any_io_executor executor_;
};

std::optional<std::string> read_device_id(const std::filesystem::path& config) {
  std::ifstream file(config, std::ios::binary);
  if (!file) return std::nullopt;
  auto document = nlohmann::json::parse(file, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto id = document.find("deviceId");
  if (id == document.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

asio::awaitable<std::optional<Error>> LocalStages::run_bridge(const SetupJob& job, AgentKind kind,
                                                              std::filesystem::path node_bin, std::string search_path,
                                                              std::filesystem::path data_directory) {
  auto& manager = *job.manager;
  const auto generation = job.generation;
  auto executor = co_await asio::this_coro::executor;

  for (;;) {
    const auto script = options_.bridge_script ? *options_.bridge_script
                                               : app_.resource_directory() / "orvane-bridge.js";
    manager.set_progress(generation, AgentStep::connecting, agent_texts::connecting(kind));
    if (data_directory.empty()) co_return Error{std::string(agent_texts::kNoDataDirectory)};
    const auto config = data_directory / "bridge" / "bridge.json";

    manager.clear_recent_output();
    ProcessOptions options;
    options.program = node_bin / "node";
    options.arguments.push_back(script.string());
    options.arguments.emplace_back(agent_id(kind));
    options.arguments.emplace_back("--server");
    options.arguments.push_back(manager.backend_origin());
    options.environment.emplace_back("PATH", search_path);
    options.environment.emplace_back("ORVANE_BRIDGE_CONFIG", config.string());
    options.kill_on_drop = false;
    auto spawned = ChildProcess::spawn(executor, options);
    if (!spawned) co_return spawned.error();
    auto handle = std::make_unique<BridgeHandle>(std::move(*spawned), executor);

    std::vector<asio::posix::stream_descriptor> streams;
    streams.push_back(std::move(*handle->child().output()));
    streams.push_back(std::move(*handle->child().error_output()));
    auto lines = LineQueue::start(executor, std::move(streams));

    if (!manager.adopt_bridge_process(generation, std::move(handle))) co_return std::nullopt;
    bool connected = false;

    while (auto line = co_await lines->next()) {
      manager.append_output(*line);
      if (auto code = find_pairing_code(*line)) {
        manager.set_pairing(generation, std::move(*code), std::string(agent_texts::kConfirmingComputer));
      } else if (line->find("Connected.") != std::string::npos) {
        connected = true;
        manager.set_running(generation, read_device_id(config), agent_texts::connected(kind));
      } else if (line->find("Reconnecting") != std::string::npos) {
        manager.set_detail(generation, std::string(agent_texts::kReconnecting));
      }
    }

    auto taken = manager.take_bridge_process(generation);
    if (!taken) co_return std::nullopt;
    auto* bridge = dynamic_cast<BridgeHandle*>(taken.get());
    if (!bridge) co_return std::nullopt;
    (void)co_await bridge->child().wait();
    taken.reset();

    if (!connected) {
      auto tail = bridge_output_tail(manager.recent_output());
      if (!tail.empty() && (tail.find("429") != std::string::npos ||
                            tail.find("Too Many Requests") != std::string::npos)) {
        tail = std::string(agent_texts::kTooManyAttempts);
      }
      co_return Error{agent_texts::could_not_connect(kind, tail)};
    }

    manager.set_progress(generation, AgentStep::connecting, std::string(agent_texts::kConnectionLost));
    asio::steady_timer delay(executor, options_.reconnect_delay);
    co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    // A job given up during the wait starts no new bridge: it would only be stopped again at once.
    if (!manager.is_current(generation)) co_return std::nullopt;
  }
}

}  // namespace orvane
