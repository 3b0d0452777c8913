#pragma once

#include "platform/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace orvane {

struct ShellSettings {
  std::string_view product_name;
  std::string_view identifier;
  std::span<const std::uint8_t> icon_rgba;  // square, icon_size × icon_size pixels
  int icon_size = 0;
  // Where the web view keeps its cookies and storage; nothing keeps them in memory only.
  std::optional<std::filesystem::path> web_data_directory;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  Rgba background;
  // Called before every navigation of the web view, on the main thread; false keeps the view where it is.
  std::function<bool(std::string_view url)> decide_navigation;
  // Called when a download starts, with its URL and the destination the web view proposes; returns the
  // destination to use instead, or nothing to keep the proposal.
  std::function<std::optional<std::filesystem::path>(std::string_view url, const std::filesystem::path& proposed)>
      download_started;
};

// The desktop shell over GTK 3 and WebKitGTK: the main loop, the window with its web view, the URL opener and
// the application restart. Pages get nothing callable: no script message handlers, no custom schemes.
//
// All GTK work happens on the main thread. Other threads reach it only through dispatch().
class WebviewShell final : public AppHandle {
 public:
  // Initialises GTK; fails when there is no display to connect to.
  static Result<std::unique_ptr<WebviewShell>> create(ShellSettings settings, const EmbeddedBundle& bundle,
                                                      int argc, char** argv);
  ~WebviewShell() override;

  // Runs setup once the main loop is ready, then the loop until the last window closes; then on_exit.
  // Returns the process exit status.
  int run(std::function<Result<void>()> setup, std::function<void()> on_exit);

  Result<void> create_window(WindowOptions options);

  // Runs the function on the main thread, from any thread.
  void dispatch(std::function<void()> function);

  // Opens the URL with the user's default handler; failures are ignored, there is nothing the user can do here.
  void open_url(const std::string& url);

  const EmbeddedBundle& bundle() const override { return bundle_; }
  Runtime& runtime() override { return runtime_; }
  void show_in_main_window(std::string script) override;
  void restart() override;
  std::filesystem::path resource_directory() const override;

  // What the web view's signal handlers need; owned by the shell for as long as the window lives.
  struct WindowCallbacks;

 private:
  WebviewShell(ShellSettings settings, const EmbeddedBundle& bundle, int argc, char** argv);

  ShellSettings settings_;
  const EmbeddedBundle& bundle_;
  std::vector<std::string> arguments_;
  // Where the executable was installed when this process started. An update replaces the file there, and a
  // restart must run the new one, not the deleted file this process still maps.
  std::filesystem::path executable_;
  Runtime runtime_;
  // Main thread only.
  GtkWidget* main_window_ = nullptr;
  GtkWidget* main_view_ = nullptr;
  std::unique_ptr<WindowCallbacks> callbacks_;
};

}  // namespace orvane
