/*
 * Starts child processes as leaders of their own process groups, then signals, waits for and reaps
 * them. spawn builds the pipes, spawn attributes, argv and environment. It starts the child,
 * through a ProcessGroupSet when one is given so the group is recorded under the set's lock, then
 * opens a pidfd that wait and the background reaper watch for the exit. The group set lets its
 * owner kill every tracked group, and end_process_groups terminates groups, using
 * process_group_running, which decides from /proc whether a group still has live members.
 * run_and_capture and write_all are coroutine helpers over the pipes.
 */
#include "platform/process.hpp"

#include "platform/read_file.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvane {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The lock is held across start_child, so close and kill_all never run between the spawn and the
// insert. The pid serves as the group id because the child leads a new group.
Result<pid_t> ProcessGroupSet::start(const std::function<Result<pid_t>()>& start_child) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(Error{"The application is closing."});
  auto started = start_child();
  if (started) groups_.insert(*started);
  return started;
}

void ProcessGroupSet::remove(pid_t group) {
  std::lock_guard lock(mutex_);
  groups_.erase(group);
}

void ProcessGroupSet::kill_all() const {
  std::lock_guard lock(mutex_);
  // A negative pid addresses the whole group; failures for groups already gone are ignored.
  for (auto group : groups_) ::kill(-group, SIGKILL);
}

std::size_t ProcessGroupSet::size() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

std::vector<pid_t> ProcessGroupSet::close() {
  std::lock_guard lock(mutex_);
  // This is set under the same lock that start checks, so once close returns, no later start can
  // create a process.
  closed_ = true;
  return {groups_.begin(), groups_.end()};
}

namespace {

constexpr auto kGroupPoll = std::chrono::milliseconds(20);
// How long a killed process may take to be gone: one in an uninterruptible wait dies only when the wait ends.
constexpr auto kGroupKillWait = std::chrono::seconds(1);

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  // Plain calls rather than a stream: /proc files of a process that ends between the open and the read fail the
  // read (ESRCH), which the stream library reports by throwing, and a scan of every process meets that often.
  FileDescriptor file{::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) return std::nullopt;
  // The fields needed come well within the first 512 bytes: the command name is short.
  char buffer[512];
  auto count = ::read(file.get(), buffer, sizeof buffer);
  if (count <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  // Searching for the last ')' skips any parentheses inside the command name. After it come the
  // state, the parent pid and the group. For example, "12 (a) b) S 1 12" gives state 'S' and group
  // 12.
  auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(text.substr(name_end + 1))};
  ProcessStat stat;
  pid_t parent = 0;
  if (!(fields >> stat.state >> parent >> stat.group)) return std::nullopt;
  return stat;
}

bool process_group_running(pid_t group) {
  if (group <= 0) return false;
  // Signal 0 only tests for existence. EPERM means the group exists but cannot be signalled, so it
  // counts as running; any other failure means no member is left.
  if (::kill(-group, 0) != 0) return errno == EPERM;
  // The signal reaches zombies too, so /proc decides.
  DIR* proc = ::opendir("/proc");
  // If /proc cannot be read, the group is assumed to be running, so callers keep waiting rather
  // than stop early.
  if (!proc) return true;
  bool running = false;
  while (auto* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    pid_t pid = 0;
    std::from_chars(name.data(), name.data() + name.size(), pid);
    auto stat = read_process_stat(pid);
    // 'Z' and 'X' are exited processes that have not been reaped. A process that vanished during
    // the scan yields nothing and is skipped.
    if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(proc);
  return running;
}

void end_process_groups(const std::vector<pid_t>& groups, std::chrono::milliseconds grace) {
  using clock = std::chrono::steady_clock;

  std::vector<pid_t> left;
  for (auto group : groups) {
    // Duplicates and ids of 0 or below are dropped; kill with -0 would address the caller's own
    // group.
    if (group > 0 && std::find(left.begin(), left.end(), group) == left.end()) left.push_back(group);
  }
  auto wait_until_gone = [&left](clock::time_point deadline) {
    for (;;) {
      // Groups found gone are removed from left, so the later kill signal goes only to groups
      // still running after the grace period.
      std::erase_if(left, [](pid_t group) { return !process_group_running(group); });
      // With a grace of 500 ms, this polls every 20 ms until all groups are gone or 500 ms have
      // passed. The kill signal follows, then at most one more second of polling.
      if (left.empty() || clock::now() >= deadline) return;
      std::this_thread::sleep_for(kGroupPoll);
    }
  };

  for (auto group : left) ::kill(-group, SIGTERM);
  wait_until_gone(clock::now() + grace);
  for (auto group : left) ::kill(-group, SIGKILL);
  wait_until_gone(clock::now() + kGroupKillWait);
}

namespace {

Error system_error(int code) { return Error{std::generic_category().message(code)}; }

ExitStatus decode(int raw) {
  // A signalled exit reports code 0 and the signal; a normal exit reports the code and signal 0.
  // ExitStatus::success relies on this split.
  if (WIFSIGNALED(raw)) return ExitStatus{.code = 0, .signal = WTERMSIG(raw)};
  return ExitStatus{.code = WEXITSTATUS(raw), .signal = 0};
}

// The pipe ends a spawn creates; whatever is not handed over is closed when it goes.
struct Descriptor {
  int value = -1;
  Descriptor() = default;
  explicit Descriptor(int descriptor) : value(descriptor) {}
  // A move leaves -1 behind, so only one object ever closes a given descriptor.
  Descriptor(Descriptor&& other) noexcept : value(std::exchange(other.value, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
  int release() { return std::exchange(value, -1); }
};

Result<std::pair<Descriptor, Descriptor>> make_pipe() {
  int ends[2];
  // O_CLOEXEC keeps these ends from surviving exec in the child. The dup2 copies made onto 0, 1
  // and 2 do not carry the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_error(errno));
  return std::pair{Descriptor(ends[0]), Descriptor(ends[1])};
}

// Collects a child whose handle is gone: its exit arrives through the pidfd whenever it happens.
void reap_in_background(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid,
                        std::shared_ptr<ProcessGroupSet> groups) {
  auto& descriptor = *pidfd;
  // A pidfd becomes readable when the process exits. The handler keeps the descriptor and the
  // group set alive until then. The error code is not consulted: waitpid decides, and an early
  // wake simply arms the wait again.
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                        [pidfd = std::move(pidfd), pid, groups = std::move(groups)](boost::system::error_code) mutable {
                          int raw = 0;
                          auto reaped = ::waitpid(pid, &raw, WNOHANG);
                          if (reaped == 0) {
                            reap_in_background(std::move(pidfd), pid, std::move(groups));
                            return;
                          }
                          // The group leaves the set only once the child has been reaped.
                          if (groups) groups->remove(pid);
                        });
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(asio::any_io_executor executor,
                                                          const ProcessOptions& options) {
  // A child that closes its end of a pipe must turn our next write into an error, not end the application.
  static std::once_flag ignore_broken_pipes;
  // call_once ensures concurrent spawns change the disposition just once.
  std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Each pair holds the read end then the write end. The parent keeps the input's write end and
  // the outputs' read ends. Every other end closes when spawn returns, so the child holds the only
  // write ends of the output pipes, and readers see end of file once it exits.
  std::optional<std::pair<Descriptor, Descriptor>> input_pipe, output_pipe, error_pipe;
  if (options.input == ChildInput::pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    input_pipe.emplace(std::move(*made));
  }
  if (options.pipe_output) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    output_pipe.emplace(std::move(*out));
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    error_pipe.emplace(std::move(*err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input_pipe) {
    posix_spawn_file_actions_adddup2(&actions, input_pipe->first.value, 0);
  } else {
    // Without a pipe, standard input reads from /dev/null and sees end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output_pipe) {
    posix_spawn_file_actions_adddup2(&actions, output_pipe->second.value, 1);
    posix_spawn_file_actions_adddup2(&actions, error_pipe->second.value, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, every signal at its default and none blocked: the application ignores SIGPIPE and may
  // block others, and a child must not inherit either.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child's group id equal to its own pid, which is why the pid is used as the
  // group everywhere else.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Every signal is reset to its default in the child, including the SIGPIPE ignored above.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<std::string> arguments;
  // The program path is also passed as argv[0].
  arguments.push_back(options.program.string());
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = false;
    // Names are compared up to the first '='; an entry without '=' is compared whole.
    for (const auto& [override_name, value] : options.environment) replaced = replaced || name == override_name;
    if (!replaced) environment.emplace_back(text);
  }
  // Overrides are appended after the inherited entries, in the given order.
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // This lambda captures by reference and runs immediately, either inside ProcessGroupSet::start
  // or directly.
  auto start = [&]() -> Result<pid_t> {
    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (result != 0) return std::unexpected(system_error(result));
    return pid;
  };
  // Through the group set, the spawn and its record happen under one lock, and a closed set
  // refuses before any process exists.
  auto spawned = options.groups ? options.groups->start(start) : start();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The file actions and attributes have already been destroyed on both paths before this check.
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  // If pidfd_open fails, the child's group is killed and the child is reaped synchronously. This
  // way, no unreaped child and no stale entry in the set is left behind.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (options.groups) options.groups->remove(pid);
    return std::unexpected(system_error(code));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  // The released pipe ends are owned by the Asio descriptors from here on.
  std::unique_ptr<ChildProcess> child(new ChildProcess(executor, pid, pidfd, options.kill_on_drop, options.groups));
  if (input_pipe) child->input_.emplace(executor, input_pipe->second.release());
  if (output_pipe) {
    child->output_.emplace(executor, output_pipe->first.release());
    child->error_output_.emplace(executor, error_pipe->first.release());
  }
  return child;
}

ChildProcess::ChildProcess(asio::any_io_executor executor, pid_t pid, int pidfd, bool kill_on_drop,
                           std::shared_ptr<ProcessGroupSet> groups)
    : executor_(std::move(executor)),
      pid_(pid),
      pidfd_(std::make_shared<asio::posix::stream_descriptor>(executor_, pidfd)),
      kill_on_drop_(kill_on_drop),
      groups_(std::move(groups)) {}

ChildProcess::~ChildProcess() {
  // The group is ended even when its leader has already exited: what the child started may still run.
  if (kill_on_drop_) ::kill(-pid_, SIGKILL);
  // Once reaped, nothing remains to collect; the pid may already belong to another process.
  if (exit_status_) return;
  if (kill_on_drop_) ::kill(pid_, SIGKILL);
  // A child that has not exited yet is reaped by a pidfd handler, which takes over the descriptor
  // and the group set.
  if (!try_reap()) reap_in_background(std::move(pidfd_), pid_, std::move(groups_));
}

// This only clears the flag. The destructor then sends no signal but still hands the reaping to
// the background.
void ChildProcess::release() { kill_on_drop_ = false; }

bool ChildProcess::try_reap() {
  if (exit_status_) return true;
  int raw = 0;
  auto reaped = ::waitpid(pid_, &raw, WNOHANG);
  // WNOHANG returns 0 while the child is still running, so the caller waits for the pidfd again.
  if (reaped == 0) return false;
  // Someone else reaped it (or it never was ours): treat it as ended without a status.
  exit_status_ = reaped == pid_ ? decode(raw) : ExitStatus{.code = -1, .signal = 0};
  if (groups_) groups_->remove(pid_);
  return true;
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  // Every pidfd wake is followed by another try_reap, so a wake that comes before the exit can be
  // reaped only loops.
  while (!try_reap()) {
    auto [error] = co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
    // On cancellation the pidfd and the child are left as they were, so wait can be called again
    // later.
    if (error == asio::error::operation_aborted) co_return std::unexpected(Error::from(error));
    if (error) co_return std::unexpected(Error::from(error));
  }
  co_return *exit_status_;
}

void ChildProcess::signal_group(int signal) const { ::kill(-pid_, signal); }

void ChildProcess::signal_child(int signal) const {
  // After reaping, the pid may be reused by an unrelated process, so no signal is sent.
  if (!exit_status_) ::kill(pid_, signal);
}

namespace {

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor& stream) {
  std::string text;
  std::array<char, 8192> buffer;
  for (;;) {
    // Reading stops at the first error; end of file arrives as an error, so text holds everything
    // read before it.
    auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    text.append(buffer.data(), count);
    if (error) break;
  }
  co_return text;
}

}  // namespace

asio::awaitable<Result<CapturedRun>> run_and_capture(ProcessOptions options) {
  options.pipe_output = true;
  auto executor = co_await asio::this_coro::executor;
  auto child = ChildProcess::spawn(executor, options);
  if (!child) co_return std::unexpected(child.error());
  // Both streams are read concurrently. Reading one to its end first could stall a child that is
  // blocked writing to the other, full pipe. The wait starts only after both streams have ended.
  auto [output, error_output] = co_await (read_to_end(*(*child)->output()) && read_to_end(*(*child)->error_output()));
  auto status = co_await (*child)->wait();
  if (!status) co_return std::unexpected(status.error());
  co_return CapturedRun{.status = *status, .output = std::move(output), .error_output = std::move(error_output)};
}

asio::awaitable<Result<void>> write_all(asio::posix::stream_descriptor& stream, std::string bytes) {
  // async_write keeps writing until every byte is written or an error occurs. bytes lives in the
  // coroutine frame, so the buffer stays valid across the suspension.
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(Error::from(error));
  co_return Result<void>{};
}

}  // namespace orvane
