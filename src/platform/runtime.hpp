#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane {

// The application's async runtime, where every connection, relay and background task runs as a coroutine: one
// io_context per thread, each run by its own thread alone, so that a handler that starts an operation never has
// to wake another thread for its completion. The local server spreads its connections over them in turn;
// background tasks run on the first. A separate pool takes blocking file work, so that a slow disk never
// stalls the network.
//
// Created once, before anything is spawned onto it; it lives until the process ends.
class Runtime {
 public:
  explicit Runtime(unsigned threads = default_thread_count());
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context of background tasks (and of anything that has no reason to pick one).
  boost::asio::io_context& io() { return *contexts_.front(); }
  boost::asio::io_context::executor_type executor() { return io().get_executor(); }
  // The contexts in turn, for work that may go to any of them (a new connection).
  boost::asio::io_context::executor_type next_executor();
  boost::asio::thread_pool& blocking() { return blocking_; }

  static unsigned default_thread_count();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // A context, and the pool of blocking work, whose leftover work can be destroyed apart from them.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    using io_context::shutdown;
  };
  class BlockingPool : public boost::asio::thread_pool {
   public:
    using thread_pool::thread_pool;
    using thread_pool::shutdown;
  };

  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> work_;
  std::atomic<unsigned> next_{0};
  BlockingPool blocking_;
  std::vector<std::jthread> threads_;
};

}  // namespace orvane
