/*
 * Public operations take mutex_, raise generation_ and reset the status, then start a SetupJob on
 * the runtime's executor once the lock is released. The job reports back through the writer
 * methods. Each writer checks its generation under the same lock before it touches status_, the
 * sign-in input or the bridge. agent.json is touched only by disconnect and save_choice,
 * serialised by saved_choice_mutex_. That mutex is taken while mutex_ is not held, never under it.
 */
#include "agent_setup/agent_manager.hpp"

#include "agent_setup/saved_choice.hpp"
#include "agent_setup/unavailable_stages.hpp"
#include "lib/data_directory.hpp"
#include "platform/app_handle.hpp"
#include "platform/form_encoding.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "base/url_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <system_error>
#include <utility>

namespace orvane {

namespace asio = boost::asio;

std::shared_ptr<AgentManager> AgentManager::create(AppHandle& app, std::string backend_origin,
                                                   AgentManagerOptions options) {
  // The defaults are filled before construction, so stages_ and data_directory_ are never empty
  // and can be stored as const.
  if (!options.stages) options.stages = std::make_shared<UnavailableStages>();
  if (!options.data_directory) options.data_directory = [] { return resolve_data_directory(); };
  // This uses new, not make_shared, because the constructor is private. The result must be a
  // shared_ptr because begin_connect_locked and resume call shared_from_this.
  return std::shared_ptr<AgentManager>(new AgentManager(app, std::move(backend_origin), std::move(options)));
}

AgentManager::AgentManager(AppHandle& app, std::string backend_origin, AgentManagerOptions options)
    : app_(app),
      backend_origin_(std::move(backend_origin)),
      stages_(std::move(options.stages)),
      data_directory_(std::move(options.data_directory)),
      exit_grace_(options.exit_grace) {}

AgentStatus AgentManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void AgentManager::stop_bridge_locked() {
  if (!bridge_process_) return;
  bridge_process_->stop();
  bridge_process_.reset();
}

SetupJob AgentManager::begin_connect_locked(AgentKind kind) {
  // The generation is raised first, so after the lock is released every write the old job makes is
  // a no-op.
  ++generation_;
  stop_bridge_locked();
  stages_->abandon_children();
  signin_input_.reset();
  AgentStatus fresh;
  // Only availability carries over. Every other field takes its AgentStatus default, so nothing of
  // the previous setup stays visible.
  fresh.available = status_.available;
  fresh.agent = kind;
  fresh.step = AgentStep::preparing;
  status_ = std::move(fresh);
  return SetupJob{.manager = shared_from_this(), .generation = generation_, .kind = kind, .interactive = true};
}

void AgentManager::start(SetupJob job) {
  asio::co_spawn(app_.runtime().executor(), run_setup_job(std::move(job)), asio::detached);
}

void AgentManager::connect(AgentKind kind) {
  SetupJob job;
  {
    std::lock_guard lock(mutex_);
    job = begin_connect_locked(kind);
  }
  start(std::move(job));
}

void AgentManager::resume(AgentKind kind) {
  SetupJob job;
  {
    std::lock_guard lock(mutex_);
    // Unlike connect, this leaves the bridge and the sign-in input in place and keeps the rest of
    // the status. It changes only agent and step, and the job is non-interactive.
    ++generation_;
    stages_->abandon_children();
    status_.agent = kind;
    status_.step = AgentStep::preparing;
    job = SetupJob{.manager = shared_from_this(), .generation = generation_, .kind = kind, .interactive = false};
  }
  start(std::move(job));
}

void AgentManager::disconnect() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    stop_bridge_locked();
    stages_->abandon_children();
    signin_input_.reset();
    AgentStatus idle;
    idle.available = status_.available;
    status_ = std::move(idle);
  }
  // The saved choice is deleted after mutex_ is released, under saved_choice_mutex_ only. A
  // save_choice of the superseded job either has already finished or finds its generation stale.
  if (auto directory = data_directory()) {
    std::lock_guard file_lock(saved_choice_mutex_);
    delete_saved_choice(*directory);
  }
}

AgentActionResult AgentManager::repair() {
  std::optional<AgentKind> agent;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex_);
    agent = status_.agent;
    seen = generation_;
  }
  // With no agent chosen there is no setup to redo, and no file is removed.
  if (!agent) return AgentActionResult::conflict;

  if (auto directory = data_directory()) {
    std::error_code ignored;
    // A missing file or a failed removal is ignored, and the reconnect still goes ahead.
    std::filesystem::remove(*directory / "bridge" / "bridge.json", ignored);
  }

  SetupJob job;
  {
    std::lock_guard lock(mutex_);
    // Another operation got in while the file was removed. It decided what runs now; connecting the agent
    // read before it would undo, say, a disconnect the user made after asking for the repair.
    if (generation_ != seen) return status_.agent ? AgentActionResult::accepted : AgentActionResult::conflict;
    job = begin_connect_locked(*agent);
  }
  start(std::move(job));
  return AgentActionResult::accepted;
}

asio::awaitable<AgentActionResult> AgentManager::submit_code(std::string code) {
  std::shared_ptr<SigninInput> input;
  {
    std::lock_guard lock(mutex_);
    // One write at a time: a second code while the first is on its way finds no sign-in waiting.
    if (signin_input_ && signin_input_.get() != signin_input_in_use_) {
      input = signin_input_;
      signin_input_in_use_ = input.get();
    }
  }
  // Conflict when no sign-in waits, or when another submit_code is already writing to it.
  if (!input) co_return AgentActionResult::conflict;

  // The input stays in its slot during the write. A sign-in that ends or is superseded meanwhile empties the
  // slot, and the input closes once this write lets go of it instead of coming back to life afterwards.
  auto written = co_await input->write_all(std::move(code) + "\n");
  {
    std::lock_guard lock(mutex_);
    // The mark is cleared only if it is still this input's, so an input marked by a newer
    // submit_code meanwhile stays reserved.
    if (signin_input_in_use_ == input.get()) signin_input_in_use_ = nullptr;
  }
  co_return written ? AgentActionResult::done : AgentActionResult::conflict;
}

void AgentManager::stop() {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (bridge_process_) {
      // The process group is read before stop_bridge_locked drops the process, so
      // end_process_groups can still reach what the bridge started.
      if (auto group = bridge_process_->process_group()) groups.push_back(*group);
    }
    stop_bridge_locked();
    signin_input_.reset();
  }
  // Waiting happens outside the lock: the raised generation already keeps any job from adopting a new bridge,
  // the closed stages keep it from starting any other child, and the local server goes on answering status
  // requests meanwhile.
  auto children = stages_->close_children();
  groups.insert(groups.end(), children.begin(), children.end());
  // The bridge's group and the stages' children get the terminate signal together. After
  // exit_grace_, whatever still runs gets the kill signal.
  end_process_groups(groups, exit_grace_);
}

bool AgentManager::is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == generation_;
}

template <typename Change>
void AgentManager::write_if_current(std::uint64_t generation, Change&& change) {
  std::lock_guard lock(mutex_);
  // A job of generation 3 that calls this after a connect raised the generation to 4 changes
  // nothing.
  if (generation == generation_) change(status_);
}

void AgentManager::set_progress(std::uint64_t generation, AgentStep step, std::string detail) {
  write_if_current(generation, [&](AgentStatus& status) {
    status.step = step;
    status.detail = std::move(detail);
    // Any step but failed clears a leftover error, so a setup that moves on no longer shows the
    // old failure.
    if (step != AgentStep::failed) status.error.reset();
  });
}

void AgentManager::set_failed(std::uint64_t generation, std::string message) {
  write_if_current(generation, [&](AgentStatus& status) {
    status.step = AgentStep::failed;
    status.error = std::move(message);
    status.code.reset();
    status.accepts_code = false;
  });
}

void AgentManager::set_accepts_code(std::uint64_t generation, bool accepts) {
  write_if_current(generation, [&](AgentStatus& status) { status.accepts_code = accepts; });
}

void AgentManager::offer_login_url(std::uint64_t generation, std::string url) {
  write_if_current(generation, [&](AgentStatus& status) {
    if (!status.login_url) status.login_url = std::move(url);
  });
}

void AgentManager::clear_login_url(std::uint64_t generation) {
  write_if_current(generation, [](AgentStatus& status) { status.login_url.reset(); });
}

void AgentManager::set_pairing(std::uint64_t generation, std::string code, std::string detail) {
  write_if_current(generation, [&](AgentStatus& status) {
    status.step = AgentStep::pairing;
    status.code = std::move(code);
    status.detail = std::move(detail);
  });
}

void AgentManager::set_running(std::uint64_t generation, std::optional<std::string> device_id, std::string detail) {
  write_if_current(generation, [&](AgentStatus& status) {
    status.step = AgentStep::running;
    status.code.reset();
    status.device_id = std::move(device_id);
    status.detail = std::move(detail);
  });
}

void AgentManager::set_detail(std::uint64_t generation, std::string detail) {
  write_if_current(generation, [&](AgentStatus& status) { status.detail = std::move(detail); });
}

void AgentManager::save_choice(std::uint64_t generation, AgentKind kind,
                               const std::filesystem::path& data_directory) {
  std::lock_guard file_lock(saved_choice_mutex_);
  // The check runs under the file lock. If disconnect raised the generation first, the write is
  // skipped. Otherwise disconnect's deletion waits for this write and removes the file afterwards.
  if (!is_current(generation)) return;
  (void)write_saved_choice(data_directory, kind);
}

bool AgentManager::offer_signin_input(std::uint64_t generation, std::shared_ptr<SigninInput> input) {
  std::lock_guard lock(mutex_);
  // A superseded job's input is refused and the current one stays in the slot. The caller learns
  // this from false.
  if (generation != generation_) return false;
  signin_input_ = std::move(input);
  return true;
}

void AgentManager::withdraw_signin_input(const SigninInput& input) {
  std::lock_guard lock(mutex_);
  if (signin_input_.get() == &input) signin_input_.reset();
}

bool AgentManager::adopt_bridge_process(std::uint64_t generation, std::unique_ptr<BridgeProcess> process) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    // The process is stopped under the lock, so a stale bridge never runs beside one the current
    // job adopts.
    process->stop();
    return false;
  }
  bridge_process_ = std::move(process);
  return true;
}

std::unique_ptr<BridgeProcess> AgentManager::take_bridge_process(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return nullptr;
  // Moving out leaves bridge_process_ empty, so a later stop or connect finds no bridge to stop.
  return std::move(bridge_process_);
}

void AgentManager::append_output(std::string_view line) {
  auto valid = utf8_lossy(line);
  // The line is converted and cut to at most 300 characters before the lock is taken.
  std::string kept{first_characters(valid, kRecentOutputLineCharacters)};
  std::lock_guard lock(mutex_);
  // At most 40 lines are kept: with 40 stored, the 41st drops the oldest first.
  if (recent_output_.size() >= kRecentOutputLines) recent_output_.pop_front();
  recent_output_.push_back(std::move(kept));
}

void AgentManager::clear_recent_output() {
  std::lock_guard lock(mutex_);
  recent_output_.clear();
}

std::vector<std::string> AgentManager::recent_output() const {
  std::lock_guard lock(mutex_);
  return {recent_output_.begin(), recent_output_.end()};
}

}  // namespace orvane
