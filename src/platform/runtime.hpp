#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace orvane {

// The application's async runtime: one io_context served by a small pool of threads, where every connection,
// relay and background task runs as a coroutine, and a separate pool for blocking file work so that a slow
// disk never stalls the network.
//
// Created once, before anything is spawned onto it; it lives until the process ends.
class Runtime {
 public:
  explicit Runtime(unsigned threads = default_thread_count());
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }

  static unsigned default_thread_count();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::jthread> threads_;
};

}  // namespace orvane
