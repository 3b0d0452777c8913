#pragma once

#include "lib/web_process_recovery.hpp"
#include "lib/window_state.hpp"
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
typedef struct _GApplication GApplication;

namespace orvane {

struct ShellSettings {
  std::string_view product_name;
  std::string_view identifier;
  std::span<const std::uint8_t> icon_rgba;  // square, icon_size × icon_size pixels
  int icon_size = 0;
  // Where the web view keeps its cookies and storage; nothing keeps them in memory only.
  std::optional<std::filesystem::path> web_data_directory;
  // Where the web view keeps what it can fetch again: its HTTP cache and the like.
  std::optional<std::filesystem::path> web_cache_directory;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  // Size, position, maximised state and zoom to start with; the size doubles as the default of the window.
  WindowState initial_state;
  int min_width = 0, min_height = 0;
  Rgba background;
  // Called before every navigation of the web view, on the main thread; false keeps the view where it is.
  std::function<bool(std::string_view url)> decide_navigation;
  // Called when a download starts, with its URL and the destination the web view proposes; returns the
  // destination to use instead, or nothing to keep the proposal.
  std::function<std::optional<std::filesystem::path>(std::string_view url, const std::filesystem::path& proposed)>
      download_started;
  // Called on the main thread, shortly after the user moved, resized, maximised or zoomed the window, and once
  // more when the window closes.
  std::function<void(const WindowState&)> state_changed;
};

// What claiming the one instance per user gave.
enum class InstanceClaim {
  primary,    // this process is the application
  forwarded,  // another process is: it was asked to show its window, and this one should exit
  unchecked,  // no session bus; this process runs on its own
};

// The desktop shell over GTK 3 and WebKitGTK: the main loop, the window with its web view, the URL opener and
// the application restart. Pages get nothing callable: no script message handlers, no custom schemes.
//
// All GTK work happens on the main thread. Other threads reach it only through dispatch().
class WebviewShell final : public AppHandle {
 public:
  // Initialises GTK; fails when there is no display to connect to. The command line is kept only to restart
  // with it: the application takes no options, so GTK never sees it and nothing in it can stop a launch.
  [[nodiscard]] static Result<std::unique_ptr<WebviewShell>> create(ShellSettings settings, const EmbeddedBundle& bundle,
                                                      int argc, char** argv);
  ~WebviewShell() override;

  // Makes this process the one instance of the application for this user, through the application
  // identifier on the session bus. A later launch that finds this one asks it to show its window and exits.
  InstanceClaim claim_single_instance();

  // Runs setup once the main loop is ready, then the loop until the last window closes; then on_exit.
  // SIGTERM, SIGINT and SIGHUP end the loop the way closing the window does. Returns the process exit status.
  int run(std::function<Result<void>()> setup, std::function<void()> on_exit);

  // Ends the application through the same path as closing its window: the window's state is saved, the loop
  // ends and on_exit runs.
  void quit();

  [[nodiscard]] Result<void> create_window(WindowOptions options);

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
  GApplication* application_ = nullptr;
  GtkWidget* main_window_ = nullptr;
  GtkWidget* main_view_ = nullptr;
  std::unique_ptr<WindowCallbacks> callbacks_;
};

}  // namespace orvane
