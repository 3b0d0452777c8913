#include "server/local_server.hpp"

#include "platform/app_handle.hpp"
#include "platform/runtime.hpp"
#include "server/control_endpoints.hpp"
#include "platform/http_client.hpp"
#include "server/service_client.hpp"
#include "server/http_session.hpp"
#include "server/proxy.hpp"
#include "server/return_pages.hpp"
#include "server/service_contract.hpp"
#include "server/ui_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <cstdio>
#include <exception>
#include <string>

namespace orvane {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sockets must not outlive this process in the programs it starts, least of all in the restarted application,
// which would otherwise find its own port still held and move to another one.
void close_on_exec(int descriptor) { fcntl(descriptor, F_SETFD, fcntl(descriptor, F_GETFD) | FD_CLOEXEC); }

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor{executor};
  tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) close_on_exec(acceptor.native_handle());
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(Error{error.message()});
  return acceptor;
}

// Errors that concern one connection or a passing shortage, not the listener itself.
bool is_transient(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::interrupted || error == asio::error::try_again;
}

void report_session_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvane: request failed: %s\n", error.what());
  }
}

// Accepts connections until the listener fails, handing them to the runtime's contexts in turn. A connection
// stays on its context, which one thread runs: that thread is the connection's strand, so the parts of one
// request that run side by side (relaying an answer while watching the client) never run at once, without a
// lock around every step.
asio::awaitable<void> listen(Runtime& runtime, tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                             SessionLimits limits, std::shared_ptr<ConnectionTable> connections) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause{executor};
  for (;;) {
    // Connections shut down to make room close on their own threads; wait for them a little, not for ever.
    for (int round = 0; !connections->make_room() && round < 100; ++round) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(use_tuple);
    }
    auto [error, socket] = co_await acceptor.async_accept(runtime.next_executor(), use_tuple);
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space) {
      // Out of descriptors in spite of the limit (other parts of the process hold many): close the longest-idle
      // connection, or wait a moment for running ones to finish when none is idle.
      connections->make_room(true);
    }
    if (error && is_transient(error)) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (error) {
      std::fprintf(stderr, "orvane: local server stopped: %s\n", error.message().c_str());
      co_return;
    }
    close_on_exec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Counted from now on: the session may start only a while later, on another thread.
    ConnectionTable::Entry entry{connections, socket.native_handle()};
    auto context = socket.get_executor();
    asio::co_spawn(context, do_session(std::move(socket), router, limits, std::move(entry)), report_session_failure);
  }
}

}  // namespace

Router build_routes(std::shared_ptr<const AppState> state) {
  Router router{state->expected_host};
  auto read = RoutePolicy::read();
  router.add({}, std::string(kApiPrefix) + "/{*}", read,
             [state](Exchange& exchange) { return proxy_api(exchange, *state); });
  router.add({http::verb::get}, "/oauth/desktop", read,
             [state](Exchange& exchange) { return oauth_desktop(exchange, *state); });
  router.add({http::verb::get}, "/return/{target}", read,
             [state](Exchange& exchange) { return return_to_app(exchange, *state); });
  add_control_routes(router, state);
  router.set_fallback(read, [state](Exchange& exchange) { return serve_ui(exchange, *state); });
  return router;
}

asio::awaitable<Result<StartedServer>> start_local_server(AppHandle& app, std::shared_ptr<UiState> ui_state,
                                                          std::shared_ptr<AgentManager> agent_manager,
                                                          LocalServerOptions options) {
  auto executor = co_await asio::this_coro::executor;

  auto acceptor = bind_listener(executor, options.preferred_port);
  if (!acceptor) acceptor = bind_listener(executor, 0);
  if (!acceptor) co_return std::unexpected(acceptor.error());

  boost::system::error_code error;
  auto endpoint = acceptor->local_endpoint(error);
  if (error) co_return std::unexpected(Error{error.message()});
  auto port = endpoint.port();

  auto http_client = HttpClient::create(relay_client_options());
  if (!http_client) co_return std::unexpected(http_client.error());
  // Proxies are curl's to honour, and so is any origin the relay's own client does not take (its error then
  // reaches the web view as every other failed relay does).
  std::shared_ptr<ServiceClient> service_client;
  if (!relay_proxy_configured()) {
    if (auto created = ServiceClient::create(options.backend_origin)) service_client = std::move(*created);
  }

  auto state = std::make_shared<const AppState>(AppState{
      .app_handle = app,
      .ui_state = std::move(ui_state),
      .agent_manager = std::move(agent_manager),
      .backend_origin = std::move(options.backend_origin),
      .expected_host = "127.0.0.1:" + std::to_string(port),
      .http_client = std::move(*http_client),
      .service_client = std::move(service_client),
  });
  auto router = std::make_shared<const Router>(build_routes(state));

  auto connections = std::make_shared<ConnectionTable>(
      options.max_connections > 0 ? options.max_connections : ConnectionTable::default_limit());
  asio::co_spawn(executor,
                 listen(app.runtime(), std::move(*acceptor), std::move(router), options.session, std::move(connections)),
                 report_session_failure);
  co_return StartedServer{.base_url = "http://127.0.0.1:" + std::to_string(port) + "/", .port = port};
}

Result<StartedServer> start_local_server_blocking(Runtime& runtime, AppHandle& app,
                                                  std::shared_ptr<UiState> ui_state,
                                                  std::shared_ptr<AgentManager> agent_manager,
                                                  LocalServerOptions options) {
  auto started = asio::co_spawn(
      runtime.executor(), start_local_server(app, std::move(ui_state), std::move(agent_manager), options),
      asio::use_future);
  try {
    return started.get();
  } catch (const std::exception& failure) {
    return std::unexpected(Error{failure.what()});
  }
}

}  // namespace orvane
