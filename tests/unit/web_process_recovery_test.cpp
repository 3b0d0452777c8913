/*
 * Tests WebProcessRecovery, which decides after each ended web process whether to reload or show a
 * failure page, and also tests the failure page. process_ended takes the time of the end and
 * returns reload until the third end within two minutes, which gets show_failure. reset clears the
 * count.
 */
#include "lib/web_process_recovery.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = WebProcessRecovery::Clock;

TEST(WebProcessRecovery, ReloadsUntilTheProcessKeepsEndingThenGivesUp) {
  using enum RecoveryAction;
  struct Case {
    const char* name;
    std::vector<Clock::duration> ends;  // since the start, one per ended process
    std::vector<RecoveryAction> expected;
  };
  // In the fourth case the window is two minutes, so at 121s the end at 0s has dropped out. Only
  // two ends count and the third still reloads; a fourth end soon after giving up gets
  // show_failure again.
  const Case cases[] = {
      {"one crash", {0s}, {reload}},
      {"three in quick succession", {0s, 5s, 10s}, {reload, reload, show_failure}},
      {"spread over hours", {0s, 1h, 2h, 3h}, {reload, reload, reload, reload}},
      {"the oldest falls out of the two minutes", {0s, 100s, 121s}, {reload, reload, reload}},
      {"a fourth after giving up still gives up", {0s, 1s, 2s, 3s}, {reload, reload, show_failure, show_failure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebProcessRecovery recovery;
    const auto start = Clock::now();
    std::vector<RecoveryAction> actions;
    for (auto offset : c.ends) actions.push_back(recovery.process_ended(start + offset));
    EXPECT_EQ(actions, c.expected);
  }
}

TEST(WebProcessRecovery, TryingAgainStartsTheCountAfresh) {
  WebProcessRecovery recovery;
  const auto start = Clock::now();
  // Three ends within three seconds reach show_failure. After reset, the next end must reload.
  for (int i = 0; i < 3; ++i) (void)recovery.process_ended(start + std::chrono::seconds(i));
  recovery.reset();
  EXPECT_EQ(recovery.process_ended(start + 4s), RecoveryAction::reload);
}

TEST(WebProcessRecovery, TheFailurePageLinksBackAndEscapesWhatItShows) {
  auto page = web_process_failure_page("http://127.0.0.1:47823/", "it <crashed> & \"died\"");
  // The URL passed in becomes the Try again link. The message is HTML-escaped, and the page
  // contains no script element.
  EXPECT_NE(page.find("<a href=\"http://127.0.0.1:47823/\">Try again</a>"), std::string::npos);
  EXPECT_NE(page.find("it &lt;crashed&gt; &amp; &quot;died&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace orvane
