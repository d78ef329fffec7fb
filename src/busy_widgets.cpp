// The loading window's frame and bar as GTK makes them, but for what their accessibles tell a
// screen reader: the frame is busy while it is shown, and the bar, which never stops, is busy and
// its value indeterminate.
#include "busy_widgets.h"

#include <gtk/gtk-a11y.h>

namespace {

struct LoadingFrame {
    GtkWindow parent;
};
struct LoadingFrameClass {
    GtkWindowClass parent_class;
};
struct LoadingBar {
    GtkProgressBar parent;
};
struct LoadingBarClass {
    GtkProgressBarClass parent_class;
};
struct FrameAccessible {
    GtkWindowAccessible parent;
};
struct FrameAccessibleClass {
    GtkWindowAccessibleClass parent_class;
};
struct BarAccessible {
    GtkProgressBarAccessible parent;
};
struct BarAccessibleClass {
    GtkProgressBarAccessibleClass parent_class;
};

G_DEFINE_TYPE(FrameAccessible, frame_accessible, GTK_TYPE_WINDOW_ACCESSIBLE)
G_DEFINE_TYPE(BarAccessible, bar_accessible, GTK_TYPE_PROGRESS_BAR_ACCESSIBLE)
G_DEFINE_TYPE(LoadingFrame, loading_frame, GTK_TYPE_WINDOW)
G_DEFINE_TYPE(LoadingBar, loading_bar, GTK_TYPE_PROGRESS_BAR)

// On the UI thread, whenever a screen reader asks.
AtkStateSet* frame_states(AtkObject* accessible) {
    AtkStateSet* states =
        ATK_OBJECT_CLASS(frame_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* frame = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (frame != nullptr && gtk_widget_get_mapped(frame)) {
        atk_state_set_add_state(states, ATK_STATE_BUSY);
    }
    return states;
}

// On the UI thread, whenever a screen reader asks.
AtkStateSet* bar_states(AtkObject* accessible) {
    AtkStateSet* states = ATK_OBJECT_CLASS(bar_accessible_parent_class)->ref_state_set(accessible);
    atk_state_set_add_state(states, ATK_STATE_BUSY);
    atk_state_set_add_state(states, ATK_STATE_INDETERMINATE);
    return states;
}

void frame_accessible_class_init(FrameAccessibleClass* frame_class) {
    ATK_OBJECT_CLASS(frame_class)->ref_state_set = frame_states;
}

void bar_accessible_class_init(BarAccessibleClass* bar_class) {
    ATK_OBJECT_CLASS(bar_class)->ref_state_set = bar_states;
}

void loading_frame_class_init(LoadingFrameClass* frame_class) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(frame_class),
                                         frame_accessible_get_type());
}

void loading_bar_class_init(LoadingBarClass* bar_class) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(bar_class), bar_accessible_get_type());
}

void frame_accessible_init(FrameAccessible*) {}
void bar_accessible_init(BarAccessible*) {}
void loading_frame_init(LoadingFrame*) {}
void loading_bar_init(LoadingBar*) {}

}  // namespace

GtkWidget* busy_window_new() {
    return GTK_WIDGET(g_object_new(loading_frame_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
}

GtkWidget* busy_progress_bar_new() {
    return GTK_WIDGET(g_object_new(loading_bar_get_type(), nullptr));
}
