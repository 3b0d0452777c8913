/*
 * Checks update_pause_from, which reads a pause as plain decimal seconds from 1 to 1800 and
 * returns nothing for zero, larger values, signs, units, spaces, fractions, empty text and numbers
 * too long to hold.
 */
#include "updates/update_task.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(UpdatePause, TakesOnlyAWholeNumberOfSecondsUpToTheDefault) {
  using std::chrono::seconds;
  const std::pair<std::string_view, std::optional<seconds>> cases[] = {
      {"2", seconds(2)},
      {"1", seconds(1)},
      {"1800", seconds(1800)},
      {"0", std::nullopt},
      {"1801", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"2.5", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (auto [text, pause] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(update_pause_from(text), pause);
  }
}

}  // namespace
}  // namespace orvane
