/*
 * Turns the query of a browser tab's return from an outside flow into a web client path, sends the
 * main window to that path, and answers the tab with a small fixed HTML page. sign_in_path and
 * return_path decode the query and keep only what passes their checks: a well-formed code, a
 * shortened error or reason, or the parameters accepted for the target, encoded again before they
 * are appended. show_in_main_window wraps the path in a JSON string inside a location.assign
 * script. The two handlers each do this in the same order: build the path, move the window, then
 * answer the tab with a page marked no-store and no-referrer.
 */
#include "server/return_pages.hpp"

#include "platform/app_handle.hpp"
#include "platform/form_encoding.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace orvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSignedInTitle = "Signed in to Orvane";
constexpr std::string_view kSignedInMessage = "You're signed in. You can close this tab and go back to the Orvane app.";
constexpr std::string_view kNotFinishedTitle = "Sign-in didn't finish";
constexpr std::string_view kNotFinishedMessage = "Go back to the Orvane app to try again. You can close this tab.";
constexpr std::string_view kAllSetTitle = "Back to Orvane";
constexpr std::string_view kAllSetHeading = "All set";
constexpr std::string_view kAllSetMessage = "You can close this tab and go back to the Orvane app.";

// Error and reason texts are cut to this many with first_characters before they are passed on.
constexpr std::size_t kMaxErrorCharacters = 300;
constexpr std::size_t kMaxReasonCharacters = 300;

// Puts its texts in as they are, without escaping; within this file it is called only with the
// fixed texts above.
std::string page(std::string_view title, std::string_view heading, std::string_view message) {
  std::string html;
  html += "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\"><title>";
  html += title;
  html += "</title><body style=\"font-family:-apple-system,system-ui,sans-serif;display:grid;place-items:center;"
          "min-height:90vh;margin:0;color:#1d1b17\"><div style=\"text-align:center;max-width:28rem;"
          "padding:1.5rem\"><h1 style=\"font-weight:500;font-size:1.5rem\">";
  html += heading;
  html += "</h1><p style=\"color:#6b6760\">";
  html += message;
  html += "</p></div>";
  return html;
}

// ASCII letters and digits only, so the result does not depend on the locale.
bool is_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True for empty text. For example, with extra "-_", "a-b" passes and "a.b" fails.
bool all_of(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(text, [&](char c) { return is_alphanumeric(c) || extra.find(c) != std::string_view::npos; });
}

// An empty code is no code: the tab must not tell the user they are signed in when nothing came back to sign
// them in with.
bool is_sign_in_code(std::string_view value) { return !value.empty() && value.size() <= 128 && all_of(value, "-_"); }

// Whether a parameter may travel on to the web client, per target.
bool accepted(std::string_view target, std::string_view name, std::string_view value) {
  // The code accepted here is longer and allows more characters than a sign-in code: up to 512
  // characters, with "-_.~" besides letters and digits.
  if (name == "code") return !value.empty() && value.size() <= 512 && all_of(value, "-_.~");
  // Any reason text passes, but only for github; return_path shortens it afterwards.
  if (name == "reason") return target == "github";
  if (name == "status") return value == "failed" || value == "pending" || value == "canceled" || value == "succeeded";
  if (name == "github") return target == "github" && (value == "error" || value == "connected" || value == "requested");
  // "pay_" followed by letters, digits or underscores; "pay_" by itself passes, because the least
  // length is 4.
  if (name == "payment") return value.size() >= 4 && value.size() <= 68 && value.starts_with("pay_") && all_of(value, "_");
  if (name == "checkout") return value == "cancel" || value == "success";
  if (name == "provider") return value == "whop";
  return false;
}

// A connectors page of one team: "/{team}/connectors", the team made of 1 to 64 letters, digits, "-" or "_".
bool is_connectors_page(std::string_view page) {
  constexpr std::string_view kSuffix = "/connectors";
  if (!page.starts_with('/')) return false;
  auto rest = page.substr(1);
  // Eleven characters for "/connectors" plus 1 to 64 for the team gives 12 to 75. For example,
  // "/acme/connectors" leaves rest "acme/connectors" (15 characters) and team "acme".
  if (rest.size() < 12 || rest.size() > 75 || !rest.ends_with(kSuffix)) return false;
  auto team = rest.substr(0, rest.size() - kSuffix.size());
  return !team.empty() && team.size() <= 64 && all_of(team, "-_");
}

std::string github_base_path(const FormPairs& pairs) {
  auto page = std::ranges::find_if(pairs, [](const auto& pair) { return pair.first == "page"; });
  // Only the first "page" pair is looked at; later ones are ignored.
  if (page == pairs.end()) return "/dashboard";
  const auto& value = page->second;
  // Any other value, including a foreign URL, falls back to /dashboard.
  if (value == "/dashboard" || value == "/onboarding" || is_connectors_page(value)) return value;
  return "/dashboard";
}

asio::awaitable<void> answer_page(Exchange& exchange, std::string html) {
  Response response{http::status::ok, exchange.request().version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  response.body() = std::move(html);
  co_await exchange.respond(std::move(response));
}

}  // namespace

std::string sign_in_page(bool signed_in) {
  return signed_in ? page(kSignedInTitle, kSignedInTitle, kSignedInMessage)
                   : page(kNotFinishedTitle, kNotFinishedTitle, kNotFinishedMessage);
}

std::string_view all_set_page() {
  // Built once, on the first call; the returned view refers to this static string for as long as
  // the program runs.
  static const std::string html = page(kAllSetTitle, kAllSetHeading, kAllSetMessage);
  return html;
}

std::string sign_in_path(std::string_view query) {
  std::optional<std::string> code;
  std::optional<std::string> error;
  // Later pairs overwrite earlier ones: the last error wins. The last valid code wins as well, and
  // an invalid code does not clear a valid one seen earlier.
  for (auto& [name, value] : form_decode(query)) {
    if (name == "error") {
      error = std::string(first_characters(value, kMaxErrorCharacters));
    } else if (name == "code" && is_sign_in_code(value)) {
      code = std::move(value);
    }
  }
  // A code takes precedence over an error. The code is appended unencoded because is_sign_in_code
  // lets through only letters, digits, "-" and "_".
  if (code) return "/login?desktopCode=" + *code;
  if (error) return "/login?oauthError=" + form_encode_component(*error);
  return "/login";
}

std::optional<std::string> return_path(std::string_view target, std::string_view query) {
  auto pairs = form_decode(query);
  std::string base;
  if (target == "github") {
    base = github_base_path(pairs);
  } else if (target == "billing") {
    base = "/billing";
  } else if (target == "onboarding") {
    base = "/onboarding";
  } else {
    return std::nullopt;
  }

  FormPairs kept;
  for (auto& [name, value] : pairs) {
    // Pairs that pass keep their order, and repeats are kept.
    if (!accepted(target, name, value)) continue;
    if (name == "reason") value = std::string(first_characters(value, kMaxReasonCharacters));
    kept.emplace_back(std::move(name), std::move(value));
  }
  // For example, target "billing" with query "checkout=success&foo=1" keeps only checkout, giving
  // "/billing?" followed by that one pair; with nothing kept, the path is just "/billing".
  if (kept.empty()) return base;
  return base + "?" + form_encode(kept);
}

// The replace error handler puts replacement characters in place of invalid UTF-8 in the path
// instead of throwing.
void show_in_main_window(const AppState& state, std::string_view path) {
  // A JSON string is a valid script string literal, with every quote and backslash escaped.
  state.app_handle.show_in_main_window("window.location.assign(" + nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")");
}

asio::awaitable<void> oauth_desktop(Exchange& exchange, const AppState& state) {
  auto path = sign_in_path(exchange.query());
  show_in_main_window(state, path);
  // The signed-in page is shown only when the path carries a code; an error or an empty query gets
  // the "didn't finish" page.
  co_await answer_page(exchange, sign_in_page(path.starts_with("/login?desktopCode=")));
}

asio::awaitable<void> return_to_app(Exchange& exchange, const AppState& state) {
  auto path = return_path(exchange.params().at(0), exchange.query());
  if (!path) {
    // An unknown target gets 404 and leaves the main window untouched.
    co_await exchange.respond(http::status::not_found);
    co_return;
  }
  show_in_main_window(state, *path);
  co_await answer_page(exchange, std::string(all_set_page()));
}

}  // namespace orvane
