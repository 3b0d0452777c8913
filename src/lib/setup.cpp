/*
 * Runs the one-time startup from options that setup_options_from_environment fills and the shell
 * completes. run_setup picks the web client build and creates the UiState shared by the update
 * task and the local server. It then starts the agent manager and the update task, starts the
 * server, and opens the window on the server's base URL. The returned outcome keeps the state, the
 * manager and the server alive.
 */
#include "lib/setup.hpp"

#include "agent_setup/local_stages.hpp"
#include "agent_setup/saved_choice.hpp"
#include "lib/data_directory.hpp"
#include "lib/ui_build_choice.hpp"
#include "platform/app_handle.hpp"
#include "server/backend_origin.hpp"

#include <cstdio>

namespace orvane {

Result<SetupOutcome> run_setup(AppHandle& app, const SetupOptions& options) {
  auto embedded_build = embedded_build_number(app.bundle());

  const auto& data_directory = options.data_directory;
  std::optional<std::filesystem::path> ui_directory;
  if (data_directory) ui_directory = *data_directory / "ui";

  std::optional<UiBuild> active_build;
  // Without a data directory there is no UI directory, so the embedded build is shown.
  if (ui_directory) active_build = choose_ui_build(*ui_directory, embedded_build);
  if (active_build) std::fprintf(stderr, "orvane: using downloaded UI build %llu\n",
                                 static_cast<unsigned long long>(active_build->build));

  auto ui_state = std::make_shared<UiState>(app, ui_directory, embedded_build, active_build);

  // The background work starts here, before the server, so that it is already running when the window opens:
  // the agent manager (with the service origin, resuming a saved agent choice), then the update task.
  auto stages = options.agent_stages ? options.agent_stages : std::make_shared<LocalStages>(app);
  auto agent_manager = AgentManager::create(
      app, options.server.backend_origin,
      {.stages = std::move(stages), .data_directory = [data_directory] { return data_directory; }});
  if (data_directory) {
    if (auto saved = read_saved_choice(*data_directory)) agent_manager->resume(*saved);
  }
  // A caller-supplied start_updates replaces the built-in update task and its feed and pause
  // entirely.
  if (options.start_updates) {
    options.start_updates(ui_state);
  } else {
    spawn_update_task(options.update_feed, ui_state, {.pause = options.update_pause});
  }

  auto server = start_local_server_blocking(app.runtime(), app, ui_state, agent_manager, options.server);
  if (!server) return std::unexpected(server.error());

  // The window is opened only after the server has started and reported its base URL.
  if (auto opened = options.open_main_window(server->base_url); !opened) return std::unexpected(opened.error());

  return SetupOutcome{
      .ui_state = std::move(ui_state), .agent_manager = std::move(agent_manager), .server = std::move(*server)};
}

// Leaves open_main_window, start_updates and agent_stages empty. run_setup then uses its own
// update task and LocalStages, but it calls open_main_window, so the caller must set it.
SetupOptions setup_options_from_environment() {
  SetupOptions options;
  options.data_directory = resolve_data_directory();
  options.server.backend_origin = resolve_backend_origin();
  options.update_feed = update_feed_base_url();
  options.update_pause = update_pause();
  return options;
}

}  // namespace orvane
