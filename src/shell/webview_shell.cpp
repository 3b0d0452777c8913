#include "shell/webview_shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <csignal>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane {

struct WebviewShell::WindowCallbacks {
  WebviewShell* shell = nullptr;
  WindowOptions options;
  // Main thread only; null once the window is gone.
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  // What the window looks like now, as it will be remembered.
  WindowState state;
  // The pending delayed save, or 0.
  guint save_source = 0;
  WebProcessRecovery recovery;
  bool showing_failure_page = false;
};

namespace {

// Moving or resizing a window sends a stream of events; the file is written once things have settled.
constexpr guint kStateSaveDelayMs = 500;

bool is_x11(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

// Reads size and position from the window, unless it is maximised or full-screen, where they say nothing about
// the size it returns to. Positions are only meaningful where the application places its own window (X11).
void record_geometry(WebviewShell::WindowCallbacks& callbacks, GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window) return;
  auto flags = gdk_window_get_state(gdk_window);
  if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  if (width >= callbacks.options.min_width && height >= callbacks.options.min_height) {
    callbacks.state.width = width;
    callbacks.state.height = height;
  }
  if (is_x11(gtk_widget_get_display(GTK_WIDGET(window)))) {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    callbacks.state.position = WindowPosition{x, y};
  }
}

void save_state_now(WebviewShell::WindowCallbacks& callbacks, GtkWindow* window) {
  if (callbacks.save_source) {
    g_source_remove(callbacks.save_source);
    callbacks.save_source = 0;
  }
  if (window) record_geometry(callbacks, window);
  if (callbacks.options.state_changed) callbacks.options.state_changed(callbacks.state);
}

gboolean on_save_timer(gpointer data) {
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  callbacks->save_source = 0;
  save_state_now(*callbacks, callbacks->window ? GTK_WINDOW(callbacks->window) : nullptr);
  return G_SOURCE_REMOVE;
}

void schedule_state_save(WebviewShell::WindowCallbacks& callbacks) {
  if (callbacks.save_source) g_source_remove(callbacks.save_source);
  callbacks.save_source = g_timeout_add(kStateSaveDelayMs, on_save_timer, &callbacks);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  schedule_state_save(*static_cast<WebviewShell::WindowCallbacks*>(data));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    callbacks->state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    schedule_state_save(*callbacks);
  }
  return FALSE;
}

void set_zoom(WebviewShell::WindowCallbacks& callbacks, WebKitWebView* view, double zoom) {
  callbacks.state.zoom = zoom;
  webkit_web_view_set_zoom_level(view, zoom);
  schedule_state_save(callbacks);
}

// Loads the web client again; after the failure page the count of crashes starts afresh.
void load_web_client(WebviewShell::WindowCallbacks& callbacks, WebKitWebView* view) {
  if (callbacks.showing_failure_page) {
    callbacks.showing_failure_page = false;
    callbacks.recovery.reset();
    webkit_web_view_load_uri(view, callbacks.options.url.c_str());
    return;
  }
  const char* current = webkit_web_view_get_uri(view);
  if (current && *current) {
    webkit_web_view_reload(view);
  } else {
    webkit_web_view_load_uri(view, callbacks.options.url.c_str());
  }
}

// Ctrl+Q, Ctrl+R and the zoom keys, taken before the page sees them.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  // Shift is allowed: on most layouts "+" is Shift with "=".
  if ((modifiers & ~GDK_SHIFT_MASK) != GDK_CONTROL_MASK) return FALSE;
  auto* view = callbacks->view ? WEBKIT_WEB_VIEW(callbacks->view) : nullptr;
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q:
      callbacks->shell->quit();
      return TRUE;
    case GDK_KEY_r:
      if (view) load_web_client(*callbacks, view);
      return TRUE;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      if (view) set_zoom(*callbacks, view, next_zoom_level(callbacks->state.zoom));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      if (view) set_zoom(*callbacks, view, previous_zoom_level(callbacks->state.zoom));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      if (view) set_zoom(*callbacks, view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was stopped";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used more memory than allowed";
    default:
      return "it was ended";
  }
}

// A process that dies while it is still starting, before it has sent WebKit its pid over the launch socket (its
// first tenth of a second or so, while it loads its libraries), never gets here: WebKit's process launcher ends the
// whole application then with a fatal error ("readPIDFromPeer: Unexpected short read from PID socket", SIGTRAP,
// exit status 133), and there is no hook to prevent it. Only a process that has started can be recovered from.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The application ends the process itself only while closing the window; nothing to recover then.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  std::fprintf(stderr, "orvane: the web view's content process ended (%s)\n", termination_text(reason));
  if (callbacks->recovery.process_ended(WebProcessRecovery::Clock::now()) == RecoveryAction::reload) {
    // The page the user was on, so a crash costs them their place as little as possible.
    load_web_client(*callbacks, view);
    return;
  }
  std::fprintf(stderr, "orvane: the web client keeps failing; showing what happened instead\n");
  auto page = web_process_failure_page(callbacks->options.url, termination_text(reason));
  webkit_web_view_load_alternate_html(view, page.c_str(), callbacks->options.url.c_str(), nullptr);
  callbacks->showing_failure_page = true;
}

// The window goes where it was, when the desktop lets applications place windows and that place is still on a
// screen; otherwise the window manager decides.
void restore_position(GtkWindow* window, const WindowState& state) {
  if (!state.position) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!is_x11(display)) return;
  std::vector<ScreenRectangle> screens;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    screens.push_back({area.x, area.y, area.width, area.height});
  }
  if (position_is_reachable(*state.position, state.width, state.height, screens)) {
    gtk_window_move(window, state.position->x, state.position->y);
  }
}

gboolean on_quit_signal(gpointer data) {
  static_cast<WebviewShell*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

// Brings the window to the front for a second launch. A fresh X server time stamp keeps window managers with
// focus-stealing prevention from taking this for an old request.
void present_window(GtkWidget* window) {
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  guint32 timestamp = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) timestamp = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(GTK_WINDOW(window), timestamp);
}

gboolean run_dispatched(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_dispatched(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The destination WebKit would use on its own: the suggested name in the user's download directory, or in the
// home directory when the desktop names none.
std::filesystem::path proposed_destination(const char* suggested_name) {
  const char* directory = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = directory ? directory : g_get_home_dir();
  return suggested_name ? base / suggested_name : base / "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  if (!callbacks->options.download_started) return FALSE;
  auto url = request_uri(webkit_download_get_request(download));
  auto chosen = callbacks->options.download_started(url, proposed_destination(suggested_name));
  if (!chosen) return FALSE;
  std::error_code ignored;
  std::filesystem::create_directories(chosen->parent_path(), ignored);
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(chosen->c_str(), nullptr, &error);
  if (!uri) {
    g_error_free(error);
    return FALSE;
  }
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* callbacks = static_cast<WebviewShell::WindowCallbacks*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling, which turns what it cannot show into a download
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  bool allowed = callbacks->options.decide_navigation(request_uri(request));
  // "Try again" on the failure page: crashes are counted afresh from here.
  if (allowed && callbacks->showing_failure_page &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    callbacks->showing_failure_page = false;
    callbacks->recovery.reset();
  }
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // There is only one window: a page that asks for a new one gets the navigation in place.
    webkit_web_view_load_request(view, request);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

void apply_window_background(GtkWidget* window, Rgba color) {
  GtkCssProvider* provider = gtk_css_provider_new();
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", color.red, color.green,
                color.blue, color.alpha / 255.0);
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

std::vector<std::string> copy_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace

WebviewShell::WebviewShell(ShellSettings settings, const EmbeddedBundle& bundle, int argc, char** argv)
    : settings_(std::move(settings)), bundle_(bundle), arguments_(copy_arguments(argc, argv)) {
  std::error_code error;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) executable_ = "/proc/self/exe";
}

WebviewShell::~WebviewShell() {
  if (application_) g_object_unref(application_);
}

Result<std::unique_ptr<WebviewShell>> WebviewShell::create(ShellSettings settings, const EmbeddedBundle& bundle,
                                                           int argc, char** argv) {
  std::string program_name{settings.identifier};
  g_set_prgname(program_name.c_str());
  std::string application_name{settings.product_name};
  g_set_application_name(application_name.c_str());
  // GTK gets the program name only: an option it does not know would otherwise end the launch.
  int gtk_argc = 1;
  char program[] = "orvane";
  char* gtk_arguments[] = {argc > 0 ? argv[0] : program, nullptr};
  char** gtk_argv = gtk_arguments;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(Error{display && *display ? std::string("cannot open display ") + display
                                                     : std::string("cannot open display")});
  }
  return std::unique_ptr<WebviewShell>(new WebviewShell(std::move(settings), bundle, argc, argv));
}

InstanceClaim WebviewShell::claim_single_instance() {
  std::string identifier{settings_.identifier};
  GApplication* application = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::fprintf(stderr, "orvane: cannot check for another instance: %s\n",
                 error ? error->message : "no session bus");
    if (error) g_error_free(error);
    g_object_unref(application);
    return InstanceClaim::unchecked;
  }
  if (g_application_get_is_remote(application)) {
    g_application_activate(application);
    // The request is sent asynchronously; it must be on the bus before this process exits.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_object_unref(application);
    return InstanceClaim::forwarded;
  }
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* shell = static_cast<WebviewShell*>(data);
                     // Before setup has opened the window there is nothing to show; it shows itself shortly.
                     if (shell->main_window_) present_window(shell->main_window_);
                   }),
                   this);
  application_ = application;
  return InstanceClaim::primary;
}

int WebviewShell::run(std::function<Result<void>()> setup, std::function<void()> on_exit) {
  int status = 0;
  auto ready = [&] {
    if (auto result = setup(); !result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().message.c_str());
      status = 1;
      gtk_main_quit();
    }
  };
  // Setup runs from the loop itself, once it is ready, and before any window exists.
  dispatch(ready);
  // A session that ends, a terminal's Ctrl+C or a closed terminal: the same exit as closing the window, so the
  // exit handler still stops the agent's bridge.
  std::vector<guint> signal_sources;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal_number, on_quit_signal, this));
  }
  gtk_main();
  for (guint source : signal_sources) g_source_remove(source);
  if (status == 0 && on_exit) on_exit();
  return status;
}

Result<void> WebviewShell::create_window(WindowOptions options) {
  callbacks_ = std::make_unique<WindowCallbacks>(WindowCallbacks{this, std::move(options)});
  const auto& window_options = callbacks_->options;

  // Cookies and storage are what keeps the user signed in, so they belong with the data; the cache can be
  // thrown away and goes where the desktop keeps caches.
  WebKitWebsiteDataManager* data_manager =
      settings_.web_data_directory
          ? webkit_website_data_manager_new(
                "base-data-directory", settings_.web_data_directory->c_str(), "base-cache-directory",
                settings_.web_cache_directory ? settings_.web_cache_directory->c_str() : nullptr, nullptr)
          : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  if (settings_.web_data_directory) {
    auto cookies = *settings_.web_data_directory / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), callbacks_.get());

  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(data_manager);
  g_object_unref(context);
  if (!view) return std::unexpected(Error{"the web view could not be created"});

  GdkRGBA background{window_options.background.red / 255.0, window_options.background.green / 255.0,
                     window_options.background.blue / 255.0, window_options.background.alpha / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), callbacks_.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), callbacks_.get());
  callbacks_->state = window_options.initial_state;
  if (callbacks_->state.zoom != 1.0) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), callbacks_->state.zoom);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, window_options.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), window_options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), window_options.initial_state.width,
                              window_options.initial_state.height);
  GdkGeometry limits{};
  limits.min_width = window_options.min_width;
  limits.min_height = window_options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  restore_position(GTK_WINDOW(window), window_options.initial_state);
  if (window_options.initial_state.maximized) gtk_window_maximize(GTK_WINDOW(window));
  apply_window_background(window, window_options.background);

  if (!settings_.icon_rgba.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(settings_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               settings_.icon_size, settings_.icon_size, settings_.icon_size * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), callbacks_.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), callbacks_.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), callbacks_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                     save_state_now(*static_cast<WindowCallbacks*>(data), GTK_WINDOW(widget));
                     return FALSE;
                   }),
                   callbacks_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell = static_cast<WebviewShell*>(data);
                     auto& callbacks = *shell->callbacks_;
                     if (callbacks.save_source) save_state_now(callbacks, nullptr);
                     callbacks.window = nullptr;
                     callbacks.view = nullptr;
                     shell->main_window_ = nullptr;
                     shell->main_view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window_options.url.c_str());
  gtk_widget_show_all(window);
  main_window_ = window;
  main_view_ = view;
  callbacks_->window = window;
  callbacks_->view = view;
  return {};
}

void WebviewShell::quit() {
  if (!main_window_) {
    gtk_main_quit();
    return;
  }
  save_state_now(*callbacks_, GTK_WINDOW(main_window_));
  // The window's destroy handler ends the loop, exactly as when the user closes it.
  gtk_widget_destroy(main_window_);
}

void WebviewShell::dispatch(std::function<void()> function) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_dispatched, new std::function<void()>(std::move(function)),
                  delete_dispatched);
}

void WebviewShell::open_url(const std::string& url) {
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void WebviewShell::show_in_main_window(std::string script) {
  dispatch([this, script = std::move(script)] {
    if (!main_window_ || !main_view_) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(main_view_), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    present_window(main_window_);
  });
}

void WebviewShell::restart() {
  dispatch([this] {
    if (main_window_) save_state_now(*callbacks_, GTK_WINDOW(main_window_));
    // The new process must find the application's name free on the session bus, or it would take itself for a
    // second launch and exit. The bus would notice this process has gone only some time after the exec.
    if (application_) {
      if (GDBusConnection* bus = g_application_get_dbus_connection(application_)) {
        std::string identifier{settings_.identifier};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", identifier.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
      }
    }
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The installed executable replaces this process; descriptors are close-on-exec, so nothing leaks into it.
    execve(executable_.c_str(), argv.data(), environ);
    std::fprintf(stderr, "orvane: restart failed: %s\n", std::generic_category().message(errno).c_str());
  });
}

std::filesystem::path WebviewShell::resource_directory() const {
  return executable_.parent_path();
}

}  // namespace orvane
