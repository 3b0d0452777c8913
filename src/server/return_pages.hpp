#pragma once

#include "server/app_state.hpp"
#include "server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Flows that run in the user's browser (signing in with an outside provider, installing an integration,
// paying, connecting a model provider) end by sending the browser back to the local server. These pages hand
// the result to the web client in the main window, bring the window to the front, and tell the browser tab
// it can be closed.

// GET /oauth/desktop: the end of a desktop sign-in, with a one-time code or an error.
boost::asio::awaitable<void> oauth_desktop(Exchange& exchange, const AppState& state);

// GET /return/{target}: the end of another outside flow.
boost::asio::awaitable<void> return_to_app(Exchange& exchange, const AppState& state);

// The web client path a sign-in return leads to, from the request's query text.
std::string sign_in_path(std::string_view query);
// The web client path an outside flow's return leads to; nothing for an unknown target.
std::optional<std::string> return_path(std::string_view target, std::string_view query);

// The sign-in page for the browser tab, with or without a code received.
std::string sign_in_page(bool signed_in);
// The fixed "All set" page.
std::string_view all_set_page();

// Sends the main window to the path of the web client and brings it to the front.
void show_in_main_window(const AppState& state, std::string_view path);

}  // namespace orvane
