#pragma once

// What the main window remembers between launches: its size, its position where the desktop lets an application
// place its own window, whether it was maximised, and the web view's zoom. It lives in "window.json" in the data
// directory. The file is only ever a convenience: anything wrong with it (missing, unreadable, not JSON, a size
// below the minimum, a position off every screen) means the first-launch values for that field, never a failure.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr int kMainWindowWidth = 1440;
inline constexpr int kMainWindowHeight = 900;
inline constexpr int kMainWindowMinWidth = 1024;
inline constexpr int kMainWindowMinHeight = 680;
// Larger than any screen sold today; a bigger saved size is a corrupt file, not a window.
inline constexpr int kMainWindowMaxSide = 16384;
inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;
inline constexpr std::string_view kWindowStateFileName = "window.json";

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct WindowState {
  int width = kMainWindowWidth;
  int height = kMainWindowHeight;
  // Absent where the desktop places windows itself (Wayland) or when nothing valid was saved.
  std::optional<WindowPosition> position;
  bool maximized = false;
  double zoom = 1.0;
  bool operator==(const WindowState&) const = default;
};

// Reads the saved text leniently, field by field: a field that is missing, of the wrong type or out of range
// keeps its first-launch value; text that is not a JSON object gives the first-launch state as a whole.
WindowState parse_window_state(std::string_view text);

// The compact JSON text parse_window_state reads back to the same state.
std::string format_window_state(const WindowState& state);

// Reads "window.json" from the data directory: a regular file of at most a few kilobytes, anything else counts as
// nothing saved. Never blocks on a pipe or a device placed there.
WindowState load_window_state(const std::filesystem::path& data_directory);

// Writes "window.json" atomically (a crash leaves the old or the new file, never half of one). Returns the
// system's message on failure; the caller decides whether that is worth a line on standard error.
std::optional<std::string> save_window_state(const std::filesystem::path& data_directory, const WindowState& state);

struct ScreenRectangle {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether a window of the given size at the given position would show enough of itself on one of the screens
// (its title bar region, at least) for the user to grab it. A position saved on a monitor that has since been
// unplugged fails this and the window manager places the window instead.
bool position_is_reachable(WindowPosition position, int width, int height, std::span<const ScreenRectangle> screens);

// The zoom levels Ctrl+plus and Ctrl+minus step through, like a browser's. From a level between two steps (say,
// a value saved by another version) the next step in the chosen direction is taken.
double next_zoom_level(double current);
double previous_zoom_level(double current);

}  // namespace orvane
