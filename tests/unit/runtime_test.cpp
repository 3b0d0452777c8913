#include "platform/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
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

}  // namespace
}  // namespace orvane
