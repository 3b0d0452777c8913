#pragma once

#include "agent_setup/agent_manager.hpp"
#include "platform/error.hpp"
#include "server/local_server.hpp"
#include "updates/ui_state.hpp"
#include "updates/update_task.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace orvane {

class AppHandle;

struct SetupOptions {
  // The per-user data directory; absent when no home directory can be found, and then nothing is saved.
  std::optional<std::filesystem::path> data_directory;
  // The port and the service origin the local server relays to; the agent manager uses the same origin.
  LocalServerOptions server;
  // Opens the main window on the given URL; supplied by the shell.
  std::function<Result<void>(const std::string& url)> open_main_window;
  // The update feed the application's own update task reads, without a trailing "/".
  std::string update_feed;
  // How long the update task waits between one cycle and the next.
  std::chrono::milliseconds update_pause = kUpdatePause;
  // Starts the background update task; empty means the application's own, against `update_feed`.
  std::function<void(std::shared_ptr<UiState>)> start_updates;
  // The work behind the agent setup. Default: the real stages on this computer.
  std::shared_ptr<SetupStages> agent_stages;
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
[[nodiscard]] Result<SetupOutcome> run_setup(AppHandle& app, const SetupOptions& options);

// The inputs the application takes from its environment (XDG_DATA_HOME, HOME, ORVANE_BACKEND_URL and, in a
// development build, ORVANE_UPDATE_FEED_URL and ORVANE_UPDATE_PAUSE_SECONDS), read once.
SetupOptions setup_options_from_environment();

}  // namespace orvane
