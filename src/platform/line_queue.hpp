#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

inline constexpr std::size_t kLineReadBuffer = 8192;
// A longer line is cut here and the rest of it up to the line feed is dropped, so a child that prints without
// ever ending a line cannot make us hold its output in memory.
inline constexpr std::size_t kLineLimit = 64 * 1024;
// Lines read but not yet taken. A full queue stops the readers, and with them the child once its pipe is full.
inline constexpr std::size_t kLineQueueCapacity = 256;

// Splits a byte stream into lines: each ends at a line feed, which is removed together with a carriage return
// right before it. A final piece without a line feed is a line too.
class LineSplitter {
 public:
  // Adds bytes and returns the lines they complete.
  std::vector<std::string> feed(std::string_view bytes);
  // The unfinished last line, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  bool overlong_ = false;
};

// The lines of several streams (a child's standard output and standard error) merged into one sequence in the
// order they arrive. Each stream ends at its end of file, a read error, or a line that is not valid UTF-8.
class LineQueue {
 public:
  // Takes the streams and starts one reader for each on the executor.
  static std::shared_ptr<LineQueue> start(boost::asio::any_io_executor executor,
                                          std::vector<boost::asio::posix::stream_descriptor> streams);
  ~LineQueue();

  // The next line; nothing once every stream has ended or the queue has been closed.
  boost::asio::awaitable<std::optional<std::string>> next();

  // Stops the readers and closes the streams. Safe from any thread.
  void close();

  struct State;

 private:
  explicit LineQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane
