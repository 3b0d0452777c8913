/*
 * Registers the update and agent routes on a Router, each handler capturing the shared AppState.
 * Read routes take a status snapshot and serialize it through respond_json as an uncached JSON
 * answer. Action routes map the result of an update or agent-manager call to a bare status code. A
 * restart into an installed app update answers 202 first, then runs on a detached coroutine that
 * outlives the exchange and holds its own reference to the state.
 */
#include "server/control_endpoints.hpp"

#include "agent_setup/agent_manager.hpp"
#include "platform/app_handle.hpp"
#include "platform/form_encoding.hpp"
#include "platform/unicode_whitespace.hpp"
#include "base/url_text.hpp"
#include "server/status_documents.hpp"
#include "updates/update_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUpdateGuard = "x-orvane-update";
constexpr std::string_view kAgentGuard = "x-orvane-agent";

// Serializes before any byte is written, so a serializer that throws still yields a clean 500
// rather than a half-sent 200.
asio::awaitable<void> respond_json(Exchange& exchange, const std::function<std::string()>& write_document) {
  std::optional<std::string> document;
  try {
    document = write_document();
  } catch (const std::exception&) {
    // Only running out of memory gets here; the client polls again.
  }
  if (!document) {
    co_await exchange.respond(http::status::internal_server_error);
    co_return;
  }
  Response response{http::status::ok, exchange.request().version()};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(*document);
  co_await exchange.respond(std::move(response));
}

// The value of the first pair with the given name; later pairs of that name do not count.
std::optional<std::string> first_form_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : form_decode(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

asio::awaitable<void> restart_for_update(std::shared_ptr<const AppState> state) {
  asio::steady_timer pause{co_await asio::this_coro::executor, kRestartDelay};
  // The wait's error is not inspected, so the restart goes ahead whether the timer expired or was
  // cancelled.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  // The bridge leads a process group of its own and would outlive the process image that exec replaces.
  state->agent_manager->stop();
  state->app_handle.restart();
}

asio::awaitable<void> get_updates(Exchange& exchange, const AppState& state) {
  auto snapshot = update_snapshot(*state.ui_state);
  co_await respond_json(exchange, [&] { return update_status_json(snapshot); });
}

asio::awaitable<void> apply_update(Exchange& exchange, std::shared_ptr<const AppState> state) {
  auto query = exchange.query();
  // The query must match exactly: "kind=ui&x=1" or "KIND=ui" falls through to 409, and a UI build
  // that apply_ui_build does not apply also answers 409.
  if (query == "kind=ui") {
    bool applied = apply_ui_build(*state->ui_state);
    co_await exchange.respond(applied ? http::status::no_content : http::status::conflict);
    co_return;
  }
  if (query == "kind=app" && update_snapshot(*state->ui_state).app) {
    // The answer goes out first: once the pause is over the process is replaced.
    co_await exchange.respond(http::status::accepted);
    // The state pointer moves into the coroutine, which keeps AppState alive after this exchange
    // and its route have returned; state is not used here afterwards.
    asio::co_spawn(co_await asio::this_coro::executor, restart_for_update(std::move(state)), asio::detached);
    co_return;
  }
  co_await exchange.respond(http::status::conflict);
}

asio::awaitable<void> get_agent(Exchange& exchange, const AppState& state) {
  auto status = state.agent_manager->snapshot();
  co_await respond_json(exchange, [&] { return agent_status_json(status); });
}

asio::awaitable<http::status> submit_code(Exchange& exchange, AgentManager& manager) {
  auto body = co_await exchange.read_body(kCodeBodyLimit);
  // Any failure to read the body within kCodeBodyLimit answers 413.
  if (!body) co_return http::status::payload_too_large;
  auto text = utf8_lossy(*body);
  auto code = trim_unicode_whitespace(text);
  // Example: a 600-byte body passes the read, but if it trims to 520 bytes it exceeds
  // kCodeMaxBytes and answers 400. The same holds for a body that is blank after trimming or still
  // holds a CR or LF between its characters.
  if (code.empty() || code.size() > kCodeMaxBytes || code.find_first_of("\r\n") != std::string_view::npos) {
    co_return http::status::bad_request;
  }
  auto result = co_await manager.submit_code(std::string(code));
  co_return result == AgentActionResult::done ? http::status::no_content : http::status::conflict;
}

asio::awaitable<void> agent_action(Exchange& exchange, const AppState& state) {
  auto& manager = *state.agent_manager;
  // The {action} path segment; a name that matches none of the branches keeps the initial 404.
  const auto& action = exchange.params().at(0);
  auto status = http::status::not_found;
  if (action == "code") {
    status = co_await submit_code(exchange, manager);
  } else if (action == "repair") {
    status = manager.repair() == AgentActionResult::accepted ? http::status::accepted : http::status::conflict;
  } else if (action == "connect") {
    // Only the first "agent" value counts; a missing value, or one that parse_agent_kind rejects,
    // leaves 400.
    auto kind = first_form_value(exchange.query(), "agent").and_then(
        [](const std::string& id) { return parse_agent_kind(id); });
    status = http::status::bad_request;
    if (kind) {
      manager.connect(*kind);
      status = http::status::accepted;
    }
  } else if (action == "disconnect") {
    manager.disconnect();
    status = http::status::no_content;
  }
  co_await exchange.respond(status);
}

}  // namespace

// Each route's lambda holds its own copy of the state pointer. The read handlers and agent_action
// borrow the AppState for one exchange, while apply_update takes a copy it can hand to the
// restart.
void add_control_routes(Router& router, std::shared_ptr<const AppState> state) {
  router.add({http::verb::get}, "/__orvane/updates", RoutePolicy::read(), [state](Exchange& exchange) {
    return get_updates(exchange, *state);
  });
  router.add({http::verb::post}, "/__orvane/updates/apply", RoutePolicy::action(std::string(kUpdateGuard)), [state](Exchange& exchange) {
    return apply_update(exchange, state);
  });
  router.add({http::verb::get}, "/__orvane/agent", RoutePolicy::read(), [state](Exchange& exchange) {
    return get_agent(exchange, *state);
  });
  router.add({http::verb::post}, "/__orvane/agent/{action}", RoutePolicy::action(std::string(kAgentGuard)), [state](Exchange& exchange) {
    return agent_action(exchange, *state);
  });
}

}  // namespace orvane
