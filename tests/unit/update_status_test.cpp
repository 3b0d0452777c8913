/*
 * Tests the bookkeeping of UI builds in UiState: the embedded build number, the active build, and
 * a build waiting in the update status. newest_known_build takes the largest of the three, and
 * update_snapshot reports checking, the waiting build number and the app version. apply_ui_build
 * moves the waiting build to active. claim_waiting_build and finish_apply bracket an apply, so
 * that builds_in_use and newest_known_build keep showing the claimed build until it is active. A
 * concurrent test then runs applies against readers.
 */
#include "base/embedded_bundle.hpp"
#include "support/fake_app.hpp"
#include "updates/update_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace orvane {
namespace {

class UpdateStatusTest : public ::testing::Test {
 protected:
  // Builds a UiState rooted at /ui, with directories named by build number. The waiting build is
  // set through offer_ui_build after construction.
  std::shared_ptr<UiState> state(std::uint64_t embedded, std::optional<std::uint64_t> active,
                                 std::optional<std::uint64_t> waiting) {
    std::optional<UiBuild> active_build;
    if (active) active_build = UiBuild{"/ui/" + std::to_string(*active), *active};
    auto result = std::make_shared<UiState>(app_, "/ui", embedded, active_build);
    if (waiting) result->update_status().offer_ui_build(UiBuild{"/ui/" + std::to_string(*waiting), *waiting});
    return result;
  }

  // image_ must stay declared before app_, because members are initialised in declaration order
  // and app_ is built from image_.bundle().
  BundleImage image_ = *BundleImage::compress(std::vector<BundleImage::File>{});
  testing::FakeApp app_{image_.bundle()};
};

TEST_F(UpdateStatusTest, NewestKnownBuildIsTheLargestOfTheThree) {
  struct Case {
    std::uint64_t embedded;
    std::optional<std::uint64_t> active, waiting;
    std::uint64_t newest;
  };
  // An active build below the embedded one does not lower the result (100, 50 gives 100). A
  // waiting build at the uint64 maximum wins over the embedded number.
  const Case cases[] = {
      {100, std::nullopt, std::nullopt, 100}, {100, std::nullopt, 300, 300}, {100, 400, std::nullopt, 400},
      {100, 400, 300, 400},                   {500, 400, 300, 500},          {100, 50, std::nullopt, 100},
      {0, std::nullopt, std::nullopt, 0},     {100, 300, 300, 300},
      {20261129141811, std::nullopt, 18446744073709551615u, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.embedded << " " << c.active.value_or(0) << " " << c.waiting.value_or(0));
    EXPECT_EQ(newest_known_build(*state(c.embedded, c.active, c.waiting)), c.newest);
  }
}

TEST_F(UpdateStatusTest, ApplyMovesTheWaitingBuildOnceAndKeepsItNewest) {
  auto ui = state(100, 200, 300);
  // Checking stays true until finish_launch_check is called. The snapshot's ui field is the
  // waiting build, not the active one.
  EXPECT_EQ(update_snapshot(*ui), (UpdateSnapshot{.checking = true, .ui = 300, .app = std::nullopt}));

  EXPECT_TRUE(apply_ui_build(*ui));
  EXPECT_EQ(ui->active_build(), (UiBuild{"/ui/300", 300}));
  // Nothing waits after the apply, yet 300 remains the newest through the active slot.
  EXPECT_EQ(update_snapshot(*ui).ui, std::nullopt);
  EXPECT_EQ(newest_known_build(*ui), 300u);

  EXPECT_FALSE(apply_ui_build(*ui)) << "nothing waits any more";
  EXPECT_EQ(ui->active_build(), (UiBuild{"/ui/300", 300})) << "a failed apply leaves the active build alone";
}

TEST_F(UpdateStatusTest, SnapshotReportsEachField) {
  auto ui = state(100, std::nullopt, std::nullopt);
  EXPECT_EQ(update_snapshot(*ui), (UpdateSnapshot{.checking = true, .ui = std::nullopt, .app = std::nullopt}));
  ui->update_status().finish_launch_check();
  ui->update_status().set_app_version("0.6.9");
  ui->update_status().offer_ui_build(UiBuild{"/ui/300", 300});
  EXPECT_EQ(update_snapshot(*ui), (UpdateSnapshot{.checking = false, .ui = 300, .app = "0.6.9"}));
}

// A newer offer replaces the waiting build; the replaced one is handed back so that its directory can go,
// except while an apply holds it: then it is about to be served and must stay.
TEST_F(UpdateStatusTest, OfferHandsBackOnlyABuildNoApplyHolds) {
  auto ui = state(100, std::nullopt, 300);
  auto& status = ui->update_status();
  // Offering 400 over a waiting 300 hands 300 back so that its directory can be removed.
  EXPECT_EQ(status.offer_ui_build(UiBuild{"/ui/400", 400}), (UiBuild{"/ui/300", 300}));

  auto claimed = status.claim_waiting_build();
  ASSERT_EQ(claimed, (UiBuild{"/ui/400", 400}));
  EXPECT_EQ(status.claim_waiting_build(), std::nullopt) << "a second apply finds nothing to take";
  // With 400 claimed, offering 500 hands nothing back, so the directory of 400 is never released
  // while the apply holds it.
  EXPECT_EQ(status.offer_ui_build(UiBuild{"/ui/500", 500}), std::nullopt);

  // The apply that claimed 400 completes; the build offered meanwhile keeps waiting.
  ui->set_active_build(*claimed);
  status.finish_apply(*claimed);
  EXPECT_EQ(ui->active_build(), (UiBuild{"/ui/400", 400}));
  EXPECT_EQ(update_snapshot(*ui).ui, 500u);
  // builds_in_use lists the waiting build, then the active one, and leaves out the embedded
  // number.
  EXPECT_EQ(builds_in_use(*ui), (std::vector<std::uint64_t>{500, 400}));
  EXPECT_TRUE(apply_ui_build(*ui));
  EXPECT_EQ(ui->active_build(), (UiBuild{"/ui/500", 500}));
  // 500 is now active and no longer waiting, so it appears only once.
  EXPECT_EQ(builds_in_use(*ui), (std::vector<std::uint64_t>{500}));
}

// Many apply requests racing readers: exactly one apply wins, readers only ever see whole records, and the
// build being applied never drops out of sight (a reader that missed it would download it again, or a cleanup
// would remove the directory about to be served).
TEST_F(UpdateStatusTest, ConcurrentAppliesLetExactlyOneWin) {
  // Fifty fresh rounds give the race many chances to interleave differently.
  for (int round = 0; round < 50; ++round) {
    auto ui = state(100, 200, 300);
    std::atomic<int> wins{0};
    std::atomic<bool> torn{false};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (apply_ui_build(*ui)) ++wins;
      });
      threads.emplace_back([&] {
        for (int read = 0; read < 50; ++read) {
          auto newest = newest_known_build(*ui);
          auto in_use = builds_in_use(*ui);
          auto waiting = update_snapshot(*ui).ui;
          auto active = ui->active_build();
          // In any interleaving, 300 must stay newest and in use, a waiting build can only be 300,
          // and active must be exactly 200 or 300, never a mix of one's directory and the other's
          // number.
          if (newest != 300 || std::ranges::find(in_use, 300u) == in_use.end() || (waiting && *waiting != 300) ||
              (active != UiBuild{"/ui/200", 200} && active != UiBuild{"/ui/300", 300})) {
            torn = true;
          }
        }
      });
    }
    // Clearing destroys the jthreads, which joins them, so every thread has finished before the
    // results are read.
    threads.clear();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(ui->active_build(), (UiBuild{"/ui/300", 300}));
    EXPECT_EQ(newest_known_build(*ui), 300u);
  }
}

}  // namespace
}  // namespace orvane
