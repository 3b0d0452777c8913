#pragma once

#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

enum class ChildInput { null, pipe };

// The process groups of children that are still running, so that whoever owns them can end them all at once
// (for example when the work they were started for has been given up, or the application exits).
class ProcessGroupSet {
 public:
  // Starts a child through `start_child`, which answers its pid, and records its group in the same step, so that
  // no look at the set misses a child that has begun to run. Once the set is closed, nothing is started.
  Result<pid_t> start(const std::function<Result<pid_t>()>& start_child);
  void remove(pid_t group);
  // Sends the kill signal to every group in the set. Only system calls, after any start under way: safe under
  // any lock.
  void kill_all() const;
  // Refuses every later start and returns the groups still in the set, a child whose start was under way
  // among them.
  std::vector<pid_t> close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<pid_t> groups_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
};

// The state letter and process group of /proc/<pid>/stat, read after the command name, which may itself hold
// spaces and parentheses. Nothing when the process is gone.
struct ProcessStat {
  char state = 0;
  pid_t group = 0;
};
std::optional<ProcessStat> read_process_stat(pid_t pid);

// Whether any process of the group still runs. A process that has ended and waits to be reaped does not count:
// an orphan's new parent may never reap it.
bool process_group_running(pid_t group);

// Ends every process of the groups before it returns: the terminate signal first, so that each can finish
// cleanly, then the kill signal to whatever still runs after `grace`. Blocks the calling thread for at most
// `grace` and a second more (a process in an uninterruptible wait may take that long to die). For an exit, where
// nothing would be left to finish the job afterwards. Groups that are 0 or below are skipped.
void end_process_groups(const std::vector<pid_t>& groups, std::chrono::milliseconds grace);

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Variables set for the child on top of the application's own environment (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> environment;
  ChildInput input = ChildInput::null;
  // Standard output and standard error as pipes; otherwise both are connected to nothing.
  bool pipe_output = true;
  // Whether dropping the handle ends the child and its process group. The child always leads a process group
  // of its own, so a kill reaches everything it started, and a terminal's Ctrl+C never reaches it directly.
  bool kill_on_drop = true;
  // When set, the child's group is in it from its start until it has been reaped.
  std::shared_ptr<ProcessGroupSet> groups;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;
  bool success() const { return signal == 0 && code == 0; }
};

// A child process started with posix_spawn as the leader of a new process group. Its pipes are Asio
// descriptors on the executor it was started with. The exit is observed through a pidfd, so waiting never
// blocks a thread and never reaps a process that is not ours.
class ChildProcess {
 public:
  // Fails with the system's error text (including an exec failure such as a missing program).
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> spawn(boost::asio::any_io_executor executor,
                                                     const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Empty when the stream was not piped or has been taken or closed.
  std::optional<boost::asio::posix::stream_descriptor>& input() { return input_; }
  std::optional<boost::asio::posix::stream_descriptor>& output() { return output_; }
  std::optional<boost::asio::posix::stream_descriptor>& error_output() { return error_output_; }

  // Waits for the child to end and reaps it. Cancellable; a cancelled wait leaves the child running.
  [[nodiscard]] boost::asio::awaitable<Result<ExitStatus>> wait();
  bool exited() const { return exit_status_.has_value(); }

  // Sends the signal to the whole process group; failures (the group is gone) are ignored.
  void signal_group(int signal) const;
  // Sends the signal to the child itself, unless it has been reaped.
  void signal_child(int signal) const;

  // Gives up the handle without killing the child; its exit is still collected in the background.
  void release();

 private:
  ChildProcess(boost::asio::any_io_executor executor, pid_t pid, int pidfd, bool kill_on_drop,
               std::shared_ptr<ProcessGroupSet> groups);
  bool try_reap();

  boost::asio::any_io_executor executor_;
  pid_t pid_;
  std::shared_ptr<boost::asio::posix::stream_descriptor> pidfd_;
  bool kill_on_drop_;
  std::shared_ptr<ProcessGroupSet> groups_;
  std::optional<ExitStatus> exit_status_;
  std::optional<boost::asio::posix::stream_descriptor> input_;
  std::optional<boost::asio::posix::stream_descriptor> output_;
  std::optional<boost::asio::posix::stream_descriptor> error_output_;
};

// The standard output and standard error of a child, each read in full, and how it ended.
struct CapturedRun {
  ExitStatus status;
  std::string output;
  std::string error_output;
};

// Starts the child with its output piped, reads both streams to their end and waits for it.
boost::asio::awaitable<Result<CapturedRun>> run_and_capture(ProcessOptions options);

// Writes every byte to the stream, or fails with the system's error text.
boost::asio::awaitable<Result<void>> write_all(boost::asio::posix::stream_descriptor& stream, std::string bytes);

}  // namespace orvane
