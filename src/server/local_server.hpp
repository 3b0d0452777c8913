#pragma once

#include "platform/error.hpp"
#include "server/app_state.hpp"
#include "server/backend_origin.hpp"
#include "server/http_session.hpp"
#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

class AgentManager;
class AppHandle;
class Runtime;
class UiState;

inline constexpr std::uint16_t kPreferredPort = 47823;

struct LocalServerOptions {
  // Tests choose their own port so that they never fight over the real one.
  std::uint16_t preferred_port = kPreferredPort;
  // Where the relay sends "/api" requests, without a trailing "/". Setup resolves it once from the environment.
  std::string backend_origin = std::string(kDefaultBackendOrigin);
  // Tests shorten the limits of each connection.
  SessionLimits session = {};
  // Open connections beyond which the longest-idle ones are closed; 0 means ConnectionTable::default_limit().
  std::size_t max_connections = 0;
};

struct StartedServer {
  std::string base_url;  // "http://127.0.0.1:{port}/"
  std::uint16_t port = 0;
};

// The route table of the local server over the given state, with serve_ui for every path no route claims.
Router build_routes(std::shared_ptr<const AppState> state);

// Binds 127.0.0.1 on the preferred port, or on a port the system chooses when that fails, and serves the
// routes on the runtime until the process ends. Returns once the server listens.
[[nodiscard]] boost::asio::awaitable<Result<StartedServer>> start_local_server(AppHandle& app, std::shared_ptr<UiState> ui_state,
                                                                 std::shared_ptr<AgentManager> agent_manager,
                                                                 LocalServerOptions options = {});

// The same from a thread outside the runtime (the main thread at startup), which blocks until the server
// listens or has failed. Must not be called from inside a runtime task.
[[nodiscard]] Result<StartedServer> start_local_server_blocking(Runtime& runtime, AppHandle& app,
                                                  std::shared_ptr<UiState> ui_state,
                                                  std::shared_ptr<AgentManager> agent_manager,
                                                  LocalServerOptions options = {});

}  // namespace orvane
