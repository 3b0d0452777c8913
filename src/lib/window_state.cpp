#include "lib/window_state.hpp"

#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace orvane {

namespace {

using Json = nlohmann::json;

// Far more than the file ever holds; a larger file is not ours.
constexpr std::size_t kMaxStateFileSize = 4096;
// How much of the window must lie on one screen to count as reachable: the part of the title bar a user grabs.
constexpr int kReachableWidth = 100;
constexpr int kReachableHeight = 40;
// Positions beyond this are corrupt values, whatever the screens say.
constexpr int kMaxCoordinate = 1 << 20;

constexpr std::array kZoomLevels = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

std::optional<int> integer_member(const Json& object, const char* name, int low, int high) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // Read unsigned values as such: 18446744073709551615 is not -1.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (high < 0 || value > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(value) < low) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  auto value = found->get<std::int64_t>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

WindowState parse_window_state(std::string_view text) {
  WindowState state;
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return state;

  auto width = integer_member(document, "width", kMainWindowMinWidth, kMainWindowMaxSide);
  auto height = integer_member(document, "height", kMainWindowMinHeight, kMainWindowMaxSide);
  // A size is one value: half of one would give a window of a shape the user never chose.
  if (width && height) {
    state.width = *width;
    state.height = *height;
  }
  auto x = integer_member(document, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = integer_member(document, "y", -kMaxCoordinate, kMaxCoordinate);
  if (x && y) state.position = WindowPosition{*x, *y};
  if (auto maximized = document.find("maximized"); maximized != document.end() && maximized->is_boolean()) {
    state.maximized = maximized->get<bool>();
  }
  if (auto zoom = document.find("zoom"); zoom != document.end() && zoom->is_number()) {
    double value = zoom->get<double>();
    if (std::isfinite(value) && value >= kMinZoom && value <= kMaxZoom) state.zoom = value;
  }
  return state;
}

std::string format_window_state(const WindowState& state) {
  Json document = Json::object();
  document["width"] = state.width;
  document["height"] = state.height;
  if (state.position) {
    document["x"] = state.position->x;
    document["y"] = state.position->y;
  }
  document["maximized"] = state.maximized;
  document["zoom"] = state.zoom;
  return document.dump() + "\n";
}

WindowState load_window_state(const std::filesystem::path& data_directory) {
  auto text = read_regular_file(data_directory / kWindowStateFileName, kMaxStateFileSize);
  return text ? parse_window_state(*text) : WindowState{};
}

std::optional<std::string> save_window_state(const std::filesystem::path& data_directory, const WindowState& state) {
  std::error_code error;
  std::filesystem::create_directories(data_directory, error);
  if (error) return error.message();
  auto written = replace_file_atomically(data_directory / kWindowStateFileName, format_window_state(state));
  if (!written) return written.error().message;
  return std::nullopt;
}

bool position_is_reachable(WindowPosition position, int width, int height, std::span<const ScreenRectangle> screens) {
  // The strip along the top of the window, where the title bar is.
  const std::int64_t left = position.x, top = position.y;
  const std::int64_t right = left + width, bottom = top + std::min(height, kReachableHeight);
  return std::ranges::any_of(screens, [&](const ScreenRectangle& screen) {
    std::int64_t overlap_width =
        std::min<std::int64_t>(right, std::int64_t{screen.x} + screen.width) - std::max<std::int64_t>(left, screen.x);
    std::int64_t overlap_height = std::min<std::int64_t>(bottom, std::int64_t{screen.y} + screen.height) -
                                  std::max<std::int64_t>(top, screen.y);
    return overlap_width >= kReachableWidth && overlap_height >= std::min(height, kReachableHeight);
  });
}

double next_zoom_level(double current) {
  for (double level : kZoomLevels) {
    if (level > current + 1e-6) return level;
  }
  return kZoomLevels.back();
}

double previous_zoom_level(double current) {
  for (auto level = kZoomLevels.rbegin(); level != kZoomLevels.rend(); ++level) {
    if (*level < current - 1e-6) return *level;
  }
  return kZoomLevels.front();
}

}  // namespace orvane
