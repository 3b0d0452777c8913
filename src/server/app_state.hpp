#pragma once

#include <memory>
#include <string>

namespace orvane {

class AgentManager;
class AppHandle;
class HttpClient;
class ServiceClient;
class UiState;

// What every request handler of the local server receives. Created once when the server starts; its own
// fields never change, so handlers share it without locking. Everything mutable sits behind the locks of
// the objects it points to.
struct AppState {
  AppHandle& app_handle;
  std::shared_ptr<UiState> ui_state;
  std::shared_ptr<AgentManager> agent_manager;  // never null
  std::string backend_origin;  // without a trailing "/"
  std::string expected_host;   // "127.0.0.1:{port}"
  std::shared_ptr<HttpClient> http_client;  // the relay's client when a proxy is configured or the origin is unusual
  std::shared_ptr<ServiceClient> service_client;  // the relay's client otherwise; null when http_client relays
};

}  // namespace orvane
