#include "platform/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace orvane {

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()), blocking_(2) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A task that lets an exception escape must not take the whole application down with it.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "orvane: background task failed: %s\n", error.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  blocking_.stop();
  blocking_.join();
}

unsigned Runtime::default_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace orvane
