#include "platform/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace orvane {

Runtime::Runtime(unsigned threads) : blocking_(2) {
  threads = std::max(1u, threads);
  contexts_.reserve(threads);
  work_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // A concurrency hint of 1: the context is run by one thread, so completions it posts to itself stay in that
    // thread's queue instead of waking another. Other threads may still post to it.
    contexts_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
  threads_.reserve(threads);
  for (auto& context : contexts_) {
    threads_.emplace_back([&io = *context] {
      // A task that lets an exception escape must not take the whole application down with it.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& error) {
          std::fprintf(stderr, "orvane: background task failed: %s\n", error.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  for (auto& work : work_) work.reset();
  for (auto& context : contexts_) context->stop();
  threads_.clear();  // joins
  blocking_.stop();
  blocking_.join();
  // Work left on one context can own sockets and timers of another: a connection's coroutine holds the relay's
  // kept service connections, which belong to whichever thread opened them. So everything left goes while every
  // context still exists (blocking work first, as it may be what a coroutine waits for), and only then the
  // contexts. Destroying a coroutine hands its unwinding to its own context, which may already have been through
  // this; the second round takes what was handed on in the first.
  blocking_.shutdown();
  for (int round = 0; round < 2; ++round) {
    for (auto& context : contexts_) context->shutdown();
  }
}

boost::asio::io_context::executor_type Runtime::next_executor() {
  auto index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[index]->get_executor();
}

unsigned Runtime::default_thread_count() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace orvane
