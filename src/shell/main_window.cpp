/*
 * Builds the main window's options and hands them to the shell. Navigation is decided by a
 * NavigationPolicy built from the content URL. Downloads are placed in the user's download
 * directory. Window state is loaded from and saved to the data directory when one is given.
 */
#include "shell/main_window.hpp"

#include "lib/download_destination.hpp"
#include "lib/navigation_policy.hpp"
#include "lib/settings.hpp"
#include "lib/window_state.hpp"
#include "shell/webview_shell.hpp"

#include <cstdio>

namespace orvane {

Result<void> open_main_window(WebviewShell& shell, const std::string& content_url,
                              const std::optional<std::filesystem::path>& data_directory) {
  NavigationPolicy policy{content_url};
  return shell.create_window(WindowOptions{
      .label = "main",
      .url = content_url,
      .title = std::string(kProductName),
      .initial_state = data_directory ? load_window_state(*data_directory) : WindowState{},
      .min_width = kMainWindowMinWidth,
      .min_height = kMainWindowMinHeight,
      // Black like the web client's own page, so no white shows before it has painted.
      .background = Rgba{0, 0, 0, 255},
      .decide_navigation =
          [&shell, policy](std::string_view url) {
            // The policy is copied into the lambda, but the shell is captured by reference, so it
            // must outlive the window.
            switch (policy.decide(url)) {
              case NavigationDecision::allow:
                return true;
              // The URL goes to the desktop's default handler, and the view itself does not
              // navigate.
              case NavigationDecision::open_externally:
                shell.open_url(std::string(url));
                return false;
              case NavigationDecision::deny:
                return false;
            }
            // Reached only for values outside the listed enumerators, which are denied.
            return false;
          },
      .download_started = [](std::string_view, const std::filesystem::path& proposed)
          -> std::optional<std::filesystem::path> {
        auto directory = user_download_directory();
        // Returning nothing leaves the destination to the shell's own default handling.
        if (!directory) return std::nullopt;
        return choose_download_destination(*directory, proposed);
      },
      .state_changed =
          [data_directory, last_saved = std::optional<WindowState>{}, reported = false](
              const WindowState& state) mutable {
            // last_saved starts empty, so the first report is always written; an unchanged state
            // is skipped.
            if (!data_directory || last_saved == state) return;
            auto failure = save_window_state(*data_directory, state);
            // Said once: a read-only data directory would otherwise repeat the line with every resize.
            if (failure && !reported) {
              std::fprintf(stderr, "orvane: cannot remember the window's size: %s\n", failure->c_str());
              reported = true;
            }
            // Updated even after a failed save, so the same state is not retried until it changes.
            last_saved = state;
          },
  });
}

}  // namespace orvane
