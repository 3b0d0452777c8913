/*
 * Tests how the main window's size, position, maximised flag and zoom are read, saved and checked.
 * parse_window_state reads a JSON object into a WindowState, and load_window_state and
 * save_window_state move it through a file in a data directory. position_is_reachable tests a
 * saved position against the current screens. next_zoom_level and previous_zoom_level step through
 * fixed zoom levels.
 */
#include "lib/window_state.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orvane {
namespace {

TEST(WindowState, ReadsEachFieldOnItsOwnAndIgnoresWhatIsWrong) {
  // The default WindowState is 1440 by 900, with no position, not maximised and zoom 1.0. Input
  // that cannot be used falls back to it.
  const WindowState first_launch{};
  struct Case {
    const char* name;
    const char* text;
    WindowState expected;
  };
  // Width and height are judged together: in the 1023 case both fall back to 1440 by 900 while the
  // valid zoom beside them is kept. x and y likewise count only as a pair. Sizes must be whole
  // numbers from 1024 by 680 up to a bound below 1000000. Wrong types, out-of-range values and a
  // zoom of 0 or 40 fall back, and x of 18446744073709551615 is refused rather than wrapped to -1.
  const Case cases[] = {
      {"everything saved",
       R"({"width":1200,"height":760,"x":37,"y":-20,"maximized":true,"zoom":1.25})",
       {1200, 760, WindowPosition{37, -20}, true, 1.25}},
      {"no position (Wayland)", R"({"width":1200,"height":760,"maximized":false,"zoom":1.0})",
       {1200, 760, std::nullopt, false, 1.0}},
      {"the minimum size is allowed", R"({"width":1024,"height":680})", {1024, 680, std::nullopt, false, 1.0}},
      {"not JSON", "not json", first_launch},
      {"empty file", "", first_launch},
      {"not an object", "[1200,760]", first_launch},
      {"truncated by a crash of an older version", R"({"width":1200,"hei)", first_launch},
      {"below the minimum width", R"({"width":1023,"height":760,"zoom":1.5})", {1440, 900, std::nullopt, false, 1.5}},
      {"below the minimum height", R"({"width":1200,"height":679})", first_launch},
      {"absurdly large", R"({"width":1000000,"height":760})", first_launch},
      {"negative size", R"({"width":-1200,"height":-760})", first_launch},
      {"size as text", R"({"width":"1200","height":"760"})", first_launch},
      {"fractional size", R"({"width":1200.5,"height":760})", first_launch},
      {"half a position", R"({"x":10})", first_launch},
      {"position beyond any screen arrangement", R"({"x":5000000,"y":10})", first_launch},
      {"a huge unsigned value is not a negative one", R"({"x":18446744073709551615,"y":0})", first_launch},
      {"maximised as a number", R"({"maximized":1})", first_launch},
      {"zoom out of range", R"({"zoom":40})", first_launch},
      {"zoom zero", R"({"zoom":0})", first_launch},
      {"zoom as text", R"({"zoom":"2"})", first_launch},
      {"unknown members are ignored", R"({"width":1300,"height":800,"theme":"dark"})",
       {1300, 800, std::nullopt, false, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_window_state(c.text), c.expected);
  }
}

TEST(WindowState, WhatIsSavedIsReadBackUnchanged) {
  testing::TempDir directory;
  // This path below the temporary directory does not exist before the first save.
  const auto data = directory.path() / "io.orvane.desktop";
  const WindowState states[] = {
      {1200, 760, WindowPosition{-1440, 0}, true, 0.67},
      {kMainWindowMinWidth, kMainWindowMinHeight, std::nullopt, false, kMaxZoom},
  };
  for (const auto& state : states) {
    // The data directory does not exist yet the first time: saving creates it.
    ASSERT_EQ(save_window_state(data, state), std::nullopt);
    // Each state, including zoom 0.67 and the minimum-size state at maximum zoom, must compare
    // equal after the round trip.
    EXPECT_EQ(load_window_state(data), state);
  }
  // Only the file itself is left behind, no temporary file beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WindowState, AnythingButASmallRegularFileCountsAsNothingSaved) {
  testing::TempDir directory;
  const auto file = directory.path() / kWindowStateFileName;

  // A named pipe nobody writes to would block a plain open for good.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // The default must come back without the call waiting for a writer on the pipe.
  EXPECT_EQ(load_window_state(directory.path()), WindowState{});
  std::filesystem::remove(file);

  // A link to an endless device must also give the default.
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(load_window_state(directory.path()), WindowState{});
  std::filesystem::remove(file);

  std::filesystem::create_directory(file);
  EXPECT_EQ(load_window_state(directory.path()), WindowState{});
  std::filesystem::remove(file);

  // Valid JSON, but padded far beyond anything the application writes.
  std::ofstream(file) << R"({"width":1200,"height":760})" << std::string(100000, ' ');
  // The file is refused for its size even though its JSON parses.
  EXPECT_EQ(load_window_state(directory.path()), WindowState{});

  // A missing data directory gives the default as well.
  EXPECT_EQ(load_window_state(directory.path() / "missing"), WindowState{});
}

TEST(WindowState, SavingIntoAnUnwritablePlaceReportsTheSystemsReason) {
  testing::TempDir directory;
  // A regular file where a directory is needed makes creating the data directory fail.
  auto blocker = directory.write("data", "a file where the data directory should be");
  auto failure = save_window_state(blocker / "io.orvane.desktop", WindowState{});
  ASSERT_TRUE(failure.has_value());
  // The string reported is exactly the std::error_code message for not_a_directory, not a wrapped
  // or prefixed one.
  EXPECT_EQ(*failure, std::make_error_code(std::errc::not_a_directory).message());
}

TEST(WindowState, APositionCountsOnlyWhereTheTitleBarCanBeGrabbed) {
  // Rectangles are x, y, width and height, as the second screen starting at 1920 shows: the
  // position 3000, 500 lies on it.
  const ScreenRectangle one_screen[] = {{0, 0, 1920, 1080}};
  const ScreenRectangle two_screens[] = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    const char* name;
    WindowPosition position;
    std::span<const ScreenRectangle> screens;
    bool reachable;
  };
  // The window tested is 1440 by 900. At x 1800, 120 pixels of the window's top edge stay on a
  // 1920-wide screen, which counts, while at 1850 only 70 stay, which does not. y -20 puts the top
  // above the screen, and y 1070 leaves 10 pixels. With no screens known, nothing is reachable.
  const Case cases[] = {
      {"inside the screen", {100, 100}, one_screen, true},
      {"partly off the right edge", {1800, 100}, one_screen, true},
      {"too little left on the right edge", {1850, 100}, one_screen, false},
      {"title bar above the top edge", {100, -20}, one_screen, false},
      {"below the bottom edge", {100, 1070}, one_screen, false},
      {"on the second screen", {3000, 500}, two_screens, true},
      {"on a screen since unplugged", {3000, 500}, one_screen, false},
      {"far left of everything", {-5000, 0}, two_screens, false},
      {"no screens known", {0, 0}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(position_is_reachable(c.position, 1440, 900, c.screens), c.reachable);
  }
}

TEST(WindowState, ZoomStepsThroughTheLevelsAndStopsAtTheEnds) {
  struct Case {
    double current, next, previous;
  };
  // The levels seen here include 0.5, 0.67, 0.75, 0.9, 1.0, 1.1, 1.25, 2.5 and 3.0. A value on a
  // level steps to its neighbours, so 0.67 goes up to 0.75 and down to 0.5.
  const Case cases[] = {
      {1.0, 1.1, 0.9},
      {0.5, 0.67, 0.5},    // the smallest level stays put going down
      {3.0, 3.0, 2.5},     // the largest going up
      {1.2, 1.25, 1.1},    // between two levels: the next one either way
      {0.67, 0.75, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_DOUBLE_EQ(next_zoom_level(c.current), c.next);
    EXPECT_DOUBLE_EQ(previous_zoom_level(c.current), c.previous);
  }
}

}  // namespace
}  // namespace orvane
