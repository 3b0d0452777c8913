/*
 * Runs the update checks in the background. spawn_update_task starts one detached coroutine on the
 * application's runtime executor. That coroutine races a first run_update_cycle against the launch
 * limit, marks the launch check finished, then loops: it waits for the pause and runs another
 * cycle. Each cycle checks for an application update first, and checks the UI only when the shared
 * update status holds no application version. Failures go to standard error as single lines
 * instead of being returned.
 */
#include "updates/update_task.hpp"

#include "platform/app_handle.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace orvane {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The service's web host, not its API host.
constexpr std::string_view kUpdateFeedBaseUrl = "https://www.orvane.dev/downloads/updates";

// For example, report("update check failed", "timeout") prints "orvane: update check failed:
// timeout".
void report(const char* what, const std::string& text) { std::fprintf(stderr, "orvane: %s: %s\n", what, text.c_str()); }

}  // namespace

std::string update_feed_base_url() {
  std::string url(kUpdateFeedBaseUrl);
#ifdef ORVANE_DEVELOPMENT_BUILD
  if (const char* local = std::getenv("ORVANE_UPDATE_FEED_URL"); local && *local) url = local;
#endif
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::optional<std::chrono::seconds> update_pause_from(std::string_view text) {
  std::uint64_t seconds = 0;
  auto [rest, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars accepts no sign, space or suffix: for "90s" parsing stops at 's', so rest is not
  // the end and the text is refused; a number too big for 64 bits fails with an error here.
  if (failure != std::errc() || rest != text.data() + text.size()) return std::nullopt;
  // Zero is refused and so is anything above kUpdatePause: "1800" is accepted, "1801" is not.
  if (seconds < 1 || std::chrono::seconds(seconds) > kUpdatePause) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds update_pause() {
#ifdef ORVANE_DEVELOPMENT_BUILD
  if (const char* text = std::getenv("ORVANE_UPDATE_PAUSE_SECONDS"); text && *text) {
    if (auto pause = update_pause_from(text)) return *pause;
    // A value that is set but invalid is reported, and the default pause is used instead.
    std::fprintf(stderr, "orvane: ignoring ORVANE_UPDATE_PAUSE_SECONDS=%s: not a whole number from 1 to %lld\n", text,
                 static_cast<long long>(kUpdatePause.count()));
  }
#endif
  return kUpdatePause;
}

asio::awaitable<void> run_update_cycle(std::string feed_base_url, std::shared_ptr<UiState> state,
                                       const UpdateTaskOptions& options) {
  // An abandoned cycle says nothing: its requests failed only because it was cancelled.
  auto abandoned = [](asio::cancellation_state cancellation) {
    return cancellation.cancelled() != asio::cancellation_type::none;
  };
  auto app = co_await check_app_update(feed_base_url, state, options.app);
  // When the launch-limit timer wins the race in spawn_update_task, the || operator cancels this
  // cycle, and returning here keeps the resulting failure from being reported.
  if (abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (!app) report("app update check failed", app.error().message);
  // A new application version brings its own web client.
  if (state->update_status().app_version()) co_return;
  auto ui = co_await check_ui_update(feed_base_url, state, options.ui);
  if (abandoned(co_await asio::this_coro::cancellation_state)) co_return;
  if (!ui) report("UI update check failed", ui.error().message);
}

void spawn_update_task(std::string feed_base_url, std::shared_ptr<UiState> state, UpdateTaskOptions options) {
  // The executor is read here, before state is moved into the coroutine, because the order in
  // which co_spawn's arguments are evaluated is unspecified.
  auto executor = state->app().runtime().executor();
  // The lambda captures nothing and takes its values as parameters, so they are copied into the
  // coroutine frame and outlive both this function and the lambda object.
  auto task = [](std::string feed, std::shared_ptr<UiState> state, UpdateTaskOptions options) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, options.launch_limit);
    try {
      auto first = co_await (run_update_cycle(feed, state, options) || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer finished first. The cycle is then cancelled, and the next attempt
      // comes after the first pause.
      if (first.index() == 1) {
        std::fputs("orvane: launch update check took too long; continuing in the background\n", stderr);
      }
    } catch (const std::exception& error) {
      report("update check failed", error.what());
    }
    // This runs whether the first cycle finished, timed out or threw, so `checking` turns false in
    // each case.
    state->update_status().finish_launch_check();
    for (;;) {
      // The expiry is set only after the previous cycle ends, so the pause counts from that end.
      timer.expires_after(options.pause);
      co_await timer.async_wait(asio::use_awaitable);
      try {
        co_await run_update_cycle(feed, state, options);
      } catch (const std::exception& error) {
        // Background work never brings the application down; the next cycle tries again.
        report("update check failed", error.what());
      }
    }
  };
  // Detached, so the call returns at once and nothing waits for the task's result.
  asio::co_spawn(executor, task(std::move(feed_base_url), std::move(state), std::move(options)), asio::detached);
}

}  // namespace orvane
