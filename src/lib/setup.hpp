#pragma once

#include "agent_setup/agent_manager.hpp"
#include "platform/error.hpp"
#include "server/local_server.hpp"
#include "updates/ui_state.hpp"

#include <functional>
#include <memory>
#include <string>

namespace orvane {

class AppHandle;

struct SetupOptions {
  LocalServerOptions server;
  // Opens the main window on the given URL; supplied by the shell.
  std::function<Result<void>(const std::string& url)> open_main_window;
  // Starts the background update task; empty means the application's own, against the update feed.
  std::function<void(std::shared_ptr<UiState>)> start_updates;
};

struct SetupOutcome {
  std::shared_ptr<UiState> ui_state;
  // Kept for the exit handler, which stops the agent's bridge.
  std::shared_ptr<AgentManager> agent_manager;
  StartedServer server;
};

// The one-time setup before the user sees anything, on the main thread: choose the web client to show, create
// the shared state, start the background work and the local server, and only then open the window on the
// server's address. An error ends the application before any window shows.
Result<SetupOutcome> run_setup(AppHandle& app, const SetupOptions& options);

}  // namespace orvane
