// GTK's own plain window, 300x100 and titled "Please Wait", and nothing else: what any GTK
// program pays to put a window on the screen. With --hidden-tick it hides the window once it is
// shown and keeps a 10 ms timeout that does nothing: what any GTK program pays for a timer that
// never stops.
//
//   gtkplain [--hidden-tick]
#include <gtk/gtk.h>

#include <cstring>

int main(int argc, char** argv) {
    bool hidden_tick = argc > 1 && std::strcmp(argv[1], "--hidden-tick") == 0;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Please Wait");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 100);
    gtk_widget_show(window);
    if (hidden_tick) {
        g_timeout_add(
            500,
            [](gpointer shown) {
                gtk_widget_hide(GTK_WIDGET(shown));
                return gboolean(G_SOURCE_REMOVE);
            },
            window);
        auto keep_ticking = [](gpointer) { return gboolean(G_SOURCE_CONTINUE); };
        g_timeout_add(10, keep_ticking, nullptr);
    }
    gtk_main();
}
