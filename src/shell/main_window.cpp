#include "shell/main_window.hpp"

#include "lib/download_destination.hpp"
#include "lib/navigation_policy.hpp"
#include "lib/settings.hpp"
#include "shell/webview_shell.hpp"

namespace orvane {

Result<void> open_main_window(WebviewShell& shell, const std::string& content_url) {
  NavigationPolicy policy{content_url};
  return shell.create_window(WindowOptions{
      .label = "main",
      .url = content_url,
      .title = std::string(kProductName),
      .width = 1440,
      .height = 900,
      .min_width = 1024,
      .min_height = 680,
      // Black like the web client's own page, so no white shows before it has painted.
      .background = Rgba{0, 0, 0, 255},
      .decide_navigation =
          [&shell, policy](std::string_view url) {
            switch (policy.decide(url)) {
              case NavigationDecision::allow:
                return true;
              case NavigationDecision::open_externally:
                shell.open_url(std::string(url));
                return false;
              case NavigationDecision::deny:
                return false;
            }
            return false;
          },
      .download_started = [](std::string_view, const std::filesystem::path& proposed)
          -> std::optional<std::filesystem::path> {
        auto directory = user_download_directory();
        if (!directory) return std::nullopt;
        return choose_download_destination(*directory, proposed);
      },
  });
}

}  // namespace orvane
