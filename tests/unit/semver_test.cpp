/*
 * Checks SemanticVersion::parse and the ordering of parsed versions. Parse returns either the
 * fields or an error that quotes the text and names the part that failed. Versions compare by
 * number, then pre-release, then build.
 */
#include "platform/semver.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SemanticVersion, ParsesOrNamesTheProblem) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"0.6", "invalid semantic version \"0.6\": expected MAJOR.MINOR.PATCH"},
      {"", "invalid semantic version \"\": expected MAJOR.MINOR.PATCH"},
      {"v0.6.8", "invalid semantic version \"v0.6.8\": the major version number is not a number"},
      {"0.06.8", "invalid semantic version \"0.06.8\": the minor version number has a leading zero"},
      {"0.6.8.1", "invalid semantic version \"0.6.8.1\": the patch version number is not a number"},
      {"0..8", "invalid semantic version \"0..8\": empty minor version number"},
      {"0.6.8-", "invalid semantic version \"0.6.8-\": empty or invalid pre-release identifier"},
      {"0.6.8-rc..1", "invalid semantic version \"0.6.8-rc..1\": empty or invalid pre-release identifier"},
      {"0.6.8-01", "invalid semantic version \"0.6.8-01\": a numeric pre-release identifier has a leading zero"},
      {"0.6.8+", "invalid semantic version \"0.6.8+\": empty or invalid build identifier"},
      {"0.6.8 ", "invalid semantic version \"0.6.8 \": the patch version number is not a number"},
      {"99999999999999999999.0.0", "invalid semantic version \"99999999999999999999.0.0\": the major version number is too large"},
  };
  for (auto [text, error] : refused) {
    SCOPED_TRACE(text);
    auto version = SemanticVersion::parse(text);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().message, error);
  }
  // Pre-release and build identifiers are split on dots only, so the hyphen stays inside 1-x.
  // Build identifiers may keep leading zeros such as 007, where numeric pre-release ones may not.
  auto full = SemanticVersion::parse("1.22.333-rc.1-x+build.007");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->major, 1u);
  EXPECT_EQ(full->minor, 22u);
  EXPECT_EQ(full->patch, 333u);
  EXPECT_EQ(full->pre_release, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "007"}));
}

TEST(SemanticVersion, OrdersAsVersionsDo) {
  // Each is below the next.
  const std::string_view ascending[] = {
      "0.6.7",        "0.6.8-alpha",   "0.6.8-alpha.1", "0.6.8-alpha.beta", "0.6.8-beta.2", "0.6.8-beta.11",
      "0.6.8-rc.1",   "0.6.8",         "0.6.8+1",       "0.6.8+2",          "0.6.9",        "0.6.10",
      "0.7.0",        "1.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
    auto lower = SemanticVersion::parse(ascending[i]);
    auto higher = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(*lower, *higher);
    EXPECT_GT(*higher, *lower);
  }
  // The same text parses to equal versions.
  EXPECT_EQ(*SemanticVersion::parse("0.6.8"), *SemanticVersion::parse("0.6.8"));
}

}  // namespace
}  // namespace orvane
