// The least that a timer which never stops can cost: a loop that only sleeps 10 ms in poll, or
// with --glib a GLib main loop whose one source is a 10 ms timeout.
//
//   tick [--glib]
#include <glib.h>
#include <poll.h>

#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--glib") == 0) {
        auto keep_ticking = [](gpointer) { return gboolean(G_SOURCE_CONTINUE); };
        g_timeout_add(10, keep_ticking, nullptr);
        for (;;) {
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    for (;;) {
        poll(nullptr, 0, 10);
    }
}
