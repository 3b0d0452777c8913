// The small JSON records read from disk or from the embedded bundle (agent.json, ui-version.json, window.json):
// any bytes give a value or nothing, never an exception or a crash, and what the application writes reads back
// as the same value.

#include "agent_setup/saved_choice.hpp"
#include "fuzz_check.hpp"
#include "lib/ui_build_choice.hpp"
#include "lib/window_state.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using orvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto kind = orvane::parse_saved_choice(input)) {
    check(orvane::parse_saved_choice(orvane::saved_choice_text(*kind)) == kind, "agent.json round trip");
  }

  (void)orvane::parse_ui_version_build(input);
  (void)orvane::parse_build_directory_name(input);

  auto state = orvane::parse_window_state(input);
  check(state.width >= orvane::kMainWindowMinWidth && state.width <= orvane::kMainWindowMaxSide &&
            state.height >= orvane::kMainWindowMinHeight && state.height <= orvane::kMainWindowMaxSide,
        "the window size read is within the limits");
  check(state.zoom >= orvane::kMinZoom && state.zoom <= orvane::kMaxZoom, "the zoom read is within the limits");
  check(orvane::parse_window_state(orvane::format_window_state(state)) == state, "window.json round trip");
  return 0;
}
