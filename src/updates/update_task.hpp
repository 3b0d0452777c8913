#pragma once

#include "updates/app_updater.hpp"
#include "updates/ui_state.hpp"
#include "updates/ui_updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr auto kLaunchCheckLimit = std::chrono::seconds(120);
inline constexpr auto kUpdatePause = std::chrono::seconds(1800);

struct UpdateTaskOptions {
  std::chrono::milliseconds launch_limit = kLaunchCheckLimit;
  // Measured from the end of one cycle to the start of the next.
  std::chrono::milliseconds pause = kUpdatePause;
  AppUpdateOptions app;
  UiUpdateOptions ui;
};

// The feed base URL: the compiled-in one, or in a development build ORVANE_UPDATE_FEED_URL when it is set, so
// that tests and scripts/run can use a local feed. Trailing "/" removed.
std::string update_feed_base_url();

// The pause between cycles: `kUpdatePause`, or in a development build ORVANE_UPDATE_PAUSE_SECONDS when it is a
// whole number of seconds from 1 to 1800, so that a test sees a later cycle without waiting half an hour.
std::chrono::milliseconds update_pause();

// The rule of `update_pause` over a given text: a whole number of seconds from 1 to 1800, nothing else.
std::optional<std::chrono::seconds> update_pause_from(std::string_view text);

// One cycle: the application check, then, unless an application update waits, the UI check. Never fails; each
// failure is one line on standard error.
boost::asio::awaitable<void> run_update_cycle(std::string feed_base_url, std::shared_ptr<UiState> state,
                                              const UpdateTaskOptions& options);

// Starts the background task on the application's runtime and returns at once: the first cycle within the launch
// limit (then `checking` turns false), then a cycle after every pause, for the life of the process.
void spawn_update_task(std::string feed_base_url, std::shared_ptr<UiState> state, UpdateTaskOptions options = {});

}  // namespace orvane
