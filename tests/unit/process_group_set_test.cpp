#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The application's exit closes the set and waits for the groups it answers; a child whose start is under way
// at that moment must be among them, or it would outlive the application.
TEST(ProcessGroupSet, CloseWaitsForAStartUnderWayAndAnswersItsGroup) {
  ProcessGroupSet set;
  std::latch inside(1), finish(1);
  auto started = std::async(std::launch::async, [&] {
    return set.start([&]() -> Result<pid_t> {
      inside.count_down();
      finish.wait();
      return 4242;
    });
  });
  inside.wait();
  auto closed = std::async(std::launch::async, [&] { return set.close(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "close() answered while a child was starting";
  finish.count_down();
  ASSERT_EQ(started.get(), 4242);
  EXPECT_EQ(closed.get(), std::vector<pid_t>{4242});
}

TEST(ProcessGroupSet, NothingStartsOnceClosedAndFailedStartsAreNotRecorded) {
  ProcessGroupSet set;
  auto failed = set.start([]() -> Result<pid_t> { return std::unexpected(Error{"no such file"}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such file");
  ASSERT_TRUE(set.start([]() -> Result<pid_t> { return 17; }));

  EXPECT_EQ(set.close(), std::vector<pid_t>{17});
  bool called = false;
  auto refused = set.start([&]() -> Result<pid_t> {
    called = true;
    return 18;
  });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(called) << "a child was started after the set was closed";
  EXPECT_EQ(set.size(), 1u);
}

// Through the real spawn: a closed set starts no process at all.
TEST(ProcessGroupSet, ASpawnIntoAClosedSetStartsNoProcess) {
  boost::asio::io_context io;
  auto groups = std::make_shared<ProcessGroupSet>();
  (void)groups->close();
  ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exit 0"};
  options.groups = groups;
  auto spawned = ChildProcess::spawn(io.get_executor(), options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message, "The application is closing.");
  EXPECT_EQ(groups->size(), 0u);
}

}  // namespace
}  // namespace orvane
