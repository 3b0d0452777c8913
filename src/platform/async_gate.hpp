#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace orvane {

// A lock for coroutines: one holder at a time, the others wait without blocking a thread. Held across
// co_await, which a std::mutex must never be.
class AsyncGate {
 public:
  explicit AsyncGate(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

  class Pass {
   public:
    explicit Pass(AsyncGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncGate* gate_;
  };

  // Waits until the gate is free and holds it until the pass is dropped.
  boost::asio::awaitable<Pass> enter() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Pass(this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace orvane
