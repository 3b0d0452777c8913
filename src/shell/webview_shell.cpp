#include "shell/webview_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvane {

struct WebviewShell::WindowCallbacks {
  WebviewShell* shell = nullptr;
  WindowOptions options;
};

namespace {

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

WebviewShell::~WebviewShell() = default;

Result<std::unique_ptr<WebviewShell>> WebviewShell::create(ShellSettings settings, const EmbeddedBundle& bundle,
                                                           int argc, char** argv) {
  std::string program_name{settings.identifier};
  g_set_prgname(program_name.c_str());
  std::string application_name{settings.product_name};
  g_set_application_name(application_name.c_str());
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::string message = error ? error->message : "cannot open display";
    if (error) g_error_free(error);
    return std::unexpected(Error{message});
  }
  return std::unique_ptr<WebviewShell>(new WebviewShell(std::move(settings), bundle, argc, argv));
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
  gtk_main();
  if (status == 0 && on_exit) on_exit();
  return status;
}

Result<void> WebviewShell::create_window(WindowOptions options) {
  callbacks_ = std::make_unique<WindowCallbacks>(WindowCallbacks{this, std::move(options)});
  const auto& window_options = callbacks_->options;

  WebKitWebsiteDataManager* data_manager =
      settings_.web_data_directory
          ? webkit_website_data_manager_new("base-data-directory", settings_.web_data_directory->c_str(),
                                            "base-cache-directory", (*settings_.web_data_directory / "cache").c_str(),
                                            nullptr)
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

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, window_options.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), window_options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), window_options.width, window_options.height);
  GdkGeometry limits{};
  limits.min_width = window_options.min_width;
  limits.min_height = window_options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  apply_window_background(window, window_options.background);

  if (!settings_.icon_rgba.empty()) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(settings_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               settings_.icon_size, settings_.icon_size, settings_.icon_size * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* shell = static_cast<WebviewShell*>(data);
                     shell->main_window_ = nullptr;
                     shell->main_view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window_options.url.c_str());
  gtk_widget_show_all(window);
  main_window_ = window;
  main_view_ = view;
  return {};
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
    gtk_window_deiconify(GTK_WINDOW(main_window_));
    gtk_widget_show(main_window_);
    gtk_window_present(GTK_WINDOW(main_window_));
  });
}

void WebviewShell::restart() {
  dispatch([this] {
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
