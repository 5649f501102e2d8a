// The yardstick of the window benchmark: a bare GTK window with one WebKit view showing a
// one-line page, reporting its first paint the same way the program does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "platform/gtk/first_paint.h"

int main(int argc, char** argv) {
  // The same renderer choice as the program's window.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0) != 0) return 1;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) return 1;
  gtk_shell::print_first_paint_when_asked(WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>One line.</p>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
