#include "shell/run.hpp"

#include "lib/data_directory.hpp"
#include "lib/embedded_ui_bundle.hpp"
#include "lib/settings.hpp"
#include "lib/setup.hpp"
#include "shell/main_window.hpp"
#include "shell/webview_shell.hpp"

#include <cstdio>

namespace orvane {

int run(int argc, char** argv) {
  auto data_directory = resolve_data_directory();
  ShellSettings settings{
      .product_name = kProductName,
      .identifier = kAppIdentifier,
      .icon_rgba = kWindowIconRgba,
      .icon_size = kWindowIconSize,
      .web_data_directory = data_directory ? std::optional{*data_directory / "webview"} : std::nullopt,
  };
  auto shell = WebviewShell::create(settings, embedded_ui_bundle(), argc, argv);
  if (!shell) {
    std::fprintf(stderr, "error while building Orvane: %s\n", shell.error().message.c_str());
    return 1;
  }
  auto& app = **shell;

  std::optional<SetupOutcome> outcome;
  auto setup = [&]() -> Result<void> {
    auto result = run_setup(app, SetupOptions{
                                     .server = {},
                                     .open_main_window = [&app](const std::string& url) {
                                       return open_main_window(app, url);
                                     },
                                 });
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
