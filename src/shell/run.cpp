#include "shell/run.hpp"

#include "lib/embedded_ui_bundle.hpp"
#include "lib/renderer_choice.hpp"
#include "lib/settings.hpp"
#include "lib/setup.hpp"
#include "shell/main_window.hpp"
#include "shell/webview_shell.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {

// Decided before anything starts a thread or a web process, which both read the environment.
void choose_renderer() {
  auto choice = choose_dmabuf_renderer(graphics_facts_from_system());
  if (choice.decision == DmabufRenderer::disable) {
    ::setenv(kDmabufRendererVariable.data(), "1", /*overwrite=*/0);
  }
}

// The XDG cache directory ($XDG_CACHE_HOME when absolute, otherwise ~/.cache), as GLib resolves it.
std::filesystem::path web_cache_directory() {
  return std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier / "webview";
}

}  // namespace

int run(int argc, char** argv) {
  choose_renderer();
  auto options = setup_options_from_environment();
  const auto& data_directory = options.data_directory;
  ShellSettings settings{
      .product_name = kProductName,
      .identifier = kAppIdentifier,
      .icon_rgba = kWindowIconRgba,
      .icon_size = kWindowIconSize,
      .web_data_directory = data_directory ? std::optional{*data_directory / "webview"} : std::nullopt,
      .web_cache_directory = web_cache_directory(),
  };
  auto shell = WebviewShell::create(settings, embedded_ui_bundle(), argc, argv);
  if (!shell) {
    std::fprintf(stderr, "error while building Orvane: %s\n", shell.error().message.c_str());
    return 1;
  }
  auto& app = **shell;
  // A second launch shows the running window and leaves: one port, one sign-in and one bridge per user.
  if (app.claim_single_instance() == InstanceClaim::forwarded) return 0;

  std::optional<SetupOutcome> outcome;
  auto setup = [&]() -> Result<void> {
    options.open_main_window = [&app, &data_directory](const std::string& url) {
      return open_main_window(app, url, data_directory);
    };
    auto result = run_setup(app, options);
    if (!result) return std::unexpected(result.error());
    outcome = std::move(*result);
    return {};
  };
  // The bridge runs in a process group of its own and would outlive the application if it were not stopped.
  return app.run(setup, [&outcome] {
    if (outcome && outcome->agent_manager) outcome->agent_manager->stop();
  });
}

}  // namespace orvane
