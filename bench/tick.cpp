// The least that a timer which never stops can cost: a loop that only sleeps 10 ms in poll, or
// with --glib a GLib main loop whose one source is a 10 ms timeout.
//
//   tick [--glib]
#include <glib.h>
#include <poll.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--glib") == 0) {
        g_timeout_add(
            10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
        g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    }
    for (;;) {
        poll(nullptr, 0, 10);
    }
}
