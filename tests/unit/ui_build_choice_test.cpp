/*
 * Tests how a UI build on disk is chosen over the one embedded in the binary.
 * parse_build_directory_name turns a directory name into a build number, and
 * parse_ui_version_build reads the build member of a ui-version.json document.
 * embedded_build_number applies that parse to the embedded bundle and falls back to 0.
 * choose_ui_build scans a directory of builds and returns the highest-numbered one above the
 * embedded number whose index.html is a regular file; it returns nothing when the embedded bundle
 * should be served.
 */
#include "lib/ui_build_choice.hpp"
#include "base/embedded_bundle.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// This is the embedded number the fixture passes to choose_ui_build; a build on disk must be
// strictly greater to be chosen.
constexpr std::uint64_t kEmbedded = 20261129141811;

TEST(UiBuildChoice, ReadsBuildDirectoryNames) {
  // A name is one optional leading plus followed by decimal digits that fit in uint64. The maximum
  // 18446744073709551615 is accepted, and one more is refused rather than wrapped. Other signs,
  // spaces, letters, a doubled plus, an empty digit run and a prefixed temporary name are all
  // refused.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"20261201000000", 20261201000000},
      {"+20261201000000", 20261201000000},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"12a", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".tmp-20261201000000", std::nullopt},
  };
  for (auto [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_build_directory_name(name), expected);
  }
}

TEST(UiBuildChoice, ReadsTheBuildNumberOfUiVersion) {
  // Only a non-negative integer build member that fits in uint64 counts. Member order and
  // whitespace around the object do not matter. A negative, fractional, quoted or missing value, a
  // non-object and unparsable text all give nothing.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {R"({"build":20261129141811,"appVersion":"0.6.8"})", 20261129141811},
      {R"( {"appVersion":"0.6.8","build":7} )", 7},
      {R"({"build":-1})", std::nullopt},
      {R"({"build":1.5})", std::nullopt},
      {R"({"build":"7"})", std::nullopt},
      {R"({"build":18446744073709551616})", std::nullopt},
      {R"({"appVersion":"0.6.8"})", std::nullopt},
      {R"([7])", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  for (auto [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(parse_ui_version_build(json), expected);
  }
}

TEST(UiBuildChoice, EmbeddedBuildFallsBackToZero) {
  auto with_version = BundleImage::compress(std::vector<BundleImage::File>{
      {"/index.html", "<!doctype html>"}, {"/ui-version.json", R"({"build":42,"appVersion":"0.6.8"})"}});
  auto broken = BundleImage::compress(std::vector<BundleImage::File>{
      {"/index.html", "<!doctype html>"}, {"/ui-version.json", R"({"build":"42"})"}});
  auto without = BundleImage::compress(std::vector<BundleImage::File>{{"/index.html", "<!doctype html>"}});
  ASSERT_TRUE(with_version && broken && without);
  EXPECT_EQ(embedded_build_number(with_version->bundle()), 42u);
  // A build member that is not a number gives 0, the same as a bundle without the file, so builds
  // on disk are then compared against 0.
  EXPECT_EQ(embedded_build_number(broken->bundle()), 0u);
  // Without the file the lookup answers with index.html, which is no version document either.
  EXPECT_EQ(embedded_build_number(without->bundle()), 0u);
}

// This fixture owns a temporary UI directory. build creates a named build directory and, unless
// told otherwise, an index.html inside it.
class UiDirectory : public ::testing::Test {
 protected:
  void build(std::string_view name, bool with_index = true) {
    std::filesystem::create_directories(ui_.path() / name);
    if (with_index) ui_.write(std::string(name) + "/index.html", "<!doctype html>");
  }
  std::optional<UiBuild> choose() { return choose_ui_build(ui_.path(), kEmbedded); }

  testing::TempDir ui_;
};

TEST_F(UiDirectory, EmptyOrMissingMeansTheEmbeddedBundle) {
  // The temporary directory starts empty. A directory that does not exist also gives nothing
  // rather than an error.
  EXPECT_EQ(choose(), std::nullopt);
  EXPECT_EQ(choose_ui_build(ui_.path() / "missing", kEmbedded), std::nullopt);
}

TEST_F(UiDirectory, IgnoresBuildsNotAboveTheEmbeddedOne) {
  // A build equal to the embedded number is not enough, and an older one is ignored too.
  build("20261129141811");
  build("20200101000000");
  EXPECT_EQ(choose(), std::nullopt);
}

TEST_F(UiDirectory, PrefersTheHighestBuildWithAnIndexFile) {
  build("20261201000000");
  build("20261202000000", /*with_index=*/false);
  build("abc");
  build("-5");
  build(" 20261203000000");
  build("20261204000000a");
  build("99999999999999999999");
  // 20261202000000 lacks index.html, and the names with a leading space, a trailing letter or too
  // many digits do not parse. So 20261201000000 wins even though those names look higher.
  auto chosen = choose();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->build, 20261201000000u);
  EXPECT_EQ(chosen->directory, ui_.path() / "20261201000000");
}

TEST_F(UiDirectory, AcceptsALeadingPlusAndKeepsItsDirectory) {
  build("+20261205000000");
  auto chosen = choose();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->build, 20261205000000u);
  // The directory returned is the name as found, plus sign included, not one rebuilt from the
  // number.
  EXPECT_EQ(chosen->directory, ui_.path() / "+20261205000000");
}

TEST_F(UiDirectory, IndexMustBeARegularFile) {
  std::filesystem::create_directories(ui_.path() / "20261206000000" / "index.html");
  build("20261207000000", /*with_index=*/false);
  ui_.write("real-index.html", "<!doctype html>");
  // The index is checked through the link, which is followed to the regular file it names.
  std::filesystem::create_symlink(ui_.path() / "real-index.html", ui_.path() / "20261207000000" / "index.html");
  auto chosen = choose();
  ASSERT_TRUE(chosen) << "a symbolic link to a regular file counts";
  EXPECT_EQ(chosen->build, 20261207000000u);
  std::filesystem::remove(ui_.path() / "20261207000000" / "index.html");
  // With the link gone, the only build left is the one whose index.html is a directory, and it is
  // rejected, so nothing is chosen.
  EXPECT_EQ(choose(), std::nullopt);
}

}  // namespace
}  // namespace orvane
