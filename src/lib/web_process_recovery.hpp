#pragma once

// What the main window does when the web view's content process ends under it (a crash, the out-of-memory
// killer, a user's kill): show the web client again by reloading it, and when reloading keeps ending the same
// way, stop and show a plain page that says what happened, instead of a blank window or a reload loop.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace orvane {

enum class RecoveryAction {
  reload,        // load the web client again
  show_failure,  // give up: show the failure page, which offers to try again
};

class WebProcessRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // Three ends within two minutes means the web client cannot be shown at present.
  static constexpr std::size_t kMaxEnds = 3;
  static constexpr std::chrono::seconds kWindow{120};

  // Called each time the content process ends unexpectedly.
  RecoveryAction process_ended(Clock::time_point now);

  // The user asked to try again from the failure page: start counting afresh.
  void reset() { ends_.clear(); }

 private:
  std::deque<Clock::time_point> ends_;
};

// The failure page: plain HTML with no script and nothing loaded from anywhere, and a link back to the web
// client at `content_url`. `crash_reason` is a few words on how the process ended.
std::string web_process_failure_page(const std::string& content_url, const std::string& crash_reason);

}  // namespace orvane
