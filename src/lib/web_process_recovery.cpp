/*
 * Counts how often the web view's content process ends within a sliding time window, to choose
 * between reloading and a failure page. It also builds that page with both inserted texts
 * HTML-escaped.
 */
#include "lib/web_process_recovery.hpp"

namespace orvane {

namespace {

std::string escape_html(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

RecoveryAction WebProcessRecovery::process_ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() > kWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() >= kMaxEnds ? RecoveryAction::show_failure : RecoveryAction::reload;
}

std::string web_process_failure_page(const std::string& content_url, const std::string& crash_reason) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvane</title><style>"
         "body{background:#000;color:#ddd;font:16px/1.5 sans-serif;margin:0;display:flex;align-items:center;"
         "justify-content:center;height:100vh}main{max-width:36em;padding:2em}h1{font-size:1.4em;color:#fff}"
         "a{color:#8ab4ff}</style></head><body><main>"
         "<h1>Orvane's window stopped working</h1>"
         "<p>The part of Orvane that shows its pages ended unexpectedly (" +
         escape_html(crash_reason) +
         ") several times in a row, so Orvane stopped reloading it. Your work on the Orvane service is not "
         "affected.</p>"
         "<p><a href=\"" +
         escape_html(content_url) +
         "\">Try again</a>. If this keeps happening, quit Orvane and start it again.</p>"
         "</main></body></html>";
}

}  // namespace orvane
