// The entry point and the loading window: the "Please Wait" window with its label and moving bar,
// the worker thread's start and the event loop. The UI thread owns every widget here.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "busy_widgets.h"
#include "environment.h"
#include "library_messages.h"
#include "loading_window.h"
#include "script_runner.h"

namespace {

// The loading window: created once by the UI thread before the worker exists, never destroyed.
GtkWidget* root = nullptr;

// Set by the first request to hide the window: only that one hands work to the UI thread, so a
// script that repeats its end marker costs nothing more.
std::atomic<bool> hide_requested = false;

constexpr guint pulse_interval_ms = 10;
// GTK's default step of 0.1 is made for a pulse every tenth of a second; at ten times that rate
// it would bounce the block about five times a second. This keeps GTK's pace.
constexpr double pulse_step = 0.01;

// On the UI thread, every tick of the bar's timer. The tick goes on once the window is hidden,
// but nobody sees a hidden bar move, so it costs no more than the wake-up.
gboolean pulse(gpointer progress) {
    if (gtk_widget_get_mapped(GTK_WIDGET(progress))) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress));
    }
    return G_SOURCE_CONTINUE;
}

// On the UI thread, asked for by close_loading_window.
gboolean hide_root(gpointer) {
    if (root != nullptr) {
        gtk_widget_hide(root);
        // A screen reader learns that the work the window showed is no longer waited for.
        atk_object_notify_state_change(gtk_widget_get_accessible(root), ATK_STATE_BUSY, FALSE);
        // Sent now rather than when the loop next goes idle, so the window leaves at once.
        gdk_display_flush(gtk_widget_get_display(root));
    }
    return G_SOURCE_REMOVE;
}

// Stacks `widget` under the ones before it, centred across the window, with `space` pixels of
// empty space above and below it.
void stack_centred(GtkWidget* layout, GtkWidget* widget, int space) {
    gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(widget, space);
    gtk_widget_set_margin_bottom(widget, space);
    gtk_box_pack_start(GTK_BOX(layout), widget, FALSE, FALSE, 0);
}

// On the main thread, before anything opens a descriptor: a parent may start us with any of 0, 1
// and 2 closed, and the lowest free descriptor would then become the display connection, which the
// console's lines would be written into, or the script's stdin. /dev/null takes their place.
void open_missing_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free descriptor, as those below it are open by now.
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        }
    }
}

}  // namespace

void show_loading_window() {
    g_set_prgname("launcher");
    // The console is the worker's alone; GLib's debug messages, when asked for, go elsewhere.
    send_library_messages_to_stderr();
    // No command line is handed over, so arguments change nothing. This also sets the locale
    // from the environment, which the script's text is read in.
    gtk_init(nullptr, nullptr);

    root = busy_window_new();
    gtk_window_set_title(GTK_WINDOW(root), "Please Wait");
    gtk_window_set_default_size(GTK_WINDOW(root), 300, 100);
    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(root), layout);

    GtkWidget* label = gtk_label_new("Downloading dependencies. Please wait...");
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    stack_centred(layout, label, 20);

    GtkWidget* progress = busy_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress), pulse_step);
    // A first pulse puts the bar in activity mode before the first tick.
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress));
    stack_centred(layout, progress, 10);
    // The label names the bar for a screen reader, as a label names the field it stands for.
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), progress);
    atk_object_set_name(gtk_widget_get_accessible(progress), gtk_label_get_text(GTK_LABEL(label)));
    g_timeout_add(pulse_interval_ms, pulse, progress);

    // Answering the close request stops its default handler, which would destroy the window.
    g_signal_connect(root, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_widget_show_all(root);

    // Joined rather than detached: should the loop ever end, the launcher still waits for the
    // script's worker to finish.
    std::jthread worker(run_bash_script);
    gtk_main();
}

// On any thread. An idle source always runs on the UI thread, also when it is queued before the
// loop has started; g_main_context_invoke would instead run it here if the loop is not running.
// Its high priority puts it ahead of the bar's redraws.
void close_loading_window() {
    if (!hide_requested.exchange(true)) {
        g_idle_add_full(G_PRIORITY_HIGH, hide_root, nullptr, nullptr);
    }
}

int main() {
    open_missing_standard_descriptors();
    skip_gl_probe();
    show_loading_window();
}
