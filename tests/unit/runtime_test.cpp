#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {
namespace {

std::thread::id thread_of(boost::asio::io_context::executor_type executor) {
  return boost::asio::post(executor, boost::asio::use_future([] { return std::this_thread::get_id(); })).get();
}

// Each context is told it has one thread; work posted to it from anywhere must run on that one thread, and the
// contexts handed out in turn must cover every thread.
TEST(Runtime, EachContextRunsOnOneThreadOfItsOwnAndConnectionsGoToEachInTurn) {
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    Runtime runtime{threads};
    std::map<const boost::asio::io_context*, std::set<std::thread::id>> seen;
    for (unsigned i = 0; i < threads * 20; ++i) {
      auto executor = runtime.next_executor();
      seen[&executor.context()].insert(thread_of(executor));
    }
    ASSERT_EQ(seen.size(), threads);
    std::set<std::thread::id> all;
    for (const auto& [context, ids] : seen) {
      EXPECT_EQ(ids.size(), 1u) << "a context ran on more than one thread";
      all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), threads);
    EXPECT_TRUE(seen.contains(&runtime.io())) << "background tasks share the first context";
  }
}

TEST(Runtime, ATaskThatThrowsLeavesItsContextRunning) {
  Runtime runtime{1};
  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("task failed"); });
  auto alive = boost::asio::post(runtime.executor(), boost::asio::use_future([] { return true; }));
  ASSERT_EQ(alive.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(alive.get());
}

// Registered with a context to tell when that context's services are being destroyed.
class ServicesGone : public boost::asio::execution_context::service {
 public:
  using key_type = ServicesGone;
  static inline boost::asio::execution_context::id id;

  explicit ServicesGone(boost::asio::execution_context& context) : service(context) {}
  ~ServicesGone() override { *gone = true; }

  std::shared_ptr<bool> gone = std::make_shared<bool>(false);

 private:
  void shutdown() override {}
};

// Held by a coroutine on one context; looks, when it goes, whether the other context's services are already gone.
struct OtherContextCheck {
  std::shared_ptr<bool> other_gone;
  std::shared_ptr<bool> too_late;
  OtherContextCheck(std::shared_ptr<bool> other, std::shared_ptr<bool> late)
      : other_gone(std::move(other)), too_late(std::move(late)) {}
  OtherContextCheck(OtherContextCheck&&) = default;
  ~OtherContextCheck() {
    if (other_gone && *other_gone) *too_late = true;
  }
};

boost::asio::awaitable<void> wait_for_ever(OtherContextCheck check, std::promise<void>& waiting) {
  boost::asio::steady_timer never{co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max()};
  waiting.set_value();
  co_await never.async_wait(boost::asio::use_awaitable);
}

// A connection's coroutine on one thread can own what belongs to another (the relay's kept service connections
// do): when the application ends with such work still waiting, none of it may go after the services of any
// context, which its sockets and timers would then call into.
TEST(Runtime, WorkLeftAtTheEndGoesBeforeTheServicesOfAnyContext) {
  auto too_late = std::make_shared<bool>(false);
  {
    Runtime runtime{2};
    auto first = runtime.next_executor();
    auto second = runtime.next_executor();
    ASSERT_NE(&first.context(), &second.context());
    auto first_gone = boost::asio::use_service<ServicesGone>(first.context()).gone;
    auto second_gone = boost::asio::use_service<ServicesGone>(second.context()).gone;
    std::promise<void> first_waiting;
    std::promise<void> second_waiting;
    boost::asio::co_spawn(first, wait_for_ever({second_gone, too_late}, first_waiting), boost::asio::detached);
    boost::asio::co_spawn(second, wait_for_ever({first_gone, too_late}, second_waiting), boost::asio::detached);
    first_waiting.get_future().wait();
    second_waiting.get_future().wait();
  }
  EXPECT_FALSE(*too_late);
}

}  // namespace
}  // namespace orvane
