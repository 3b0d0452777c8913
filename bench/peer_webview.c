/* The launch peer: a bare GTK window holding one web view that loads the URL given on the command line.
 *
 * It does what orvane's main window does on screen and nothing else: a 1440x900 toplevel with a black window
 * background and a black web view background (so neither paints white before the page does), and the default,
 * persistent web context. No local server, no bundle, no navigation policy.
 *
 * usage: bench_peer_webview URL
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];

  g_set_prgname("orvane-bench-peer");
  gtk_init(NULL, NULL);

  GtkWidget* view = webkit_web_view_new();
  GdkRGBA black = {0.0, 0.0, 0.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &black);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Orvane bench peer");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000; }", -1, NULL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
