#pragma once

// Widgets that tell a screen reader the loading window is busy. Made and used on the UI thread.

#include <gtk/gtk.h>

// A top-level window whose accessible is busy while the window is shown.
GtkWidget* busy_window_new();

// A progress bar whose accessible is busy, with an indeterminate value.
GtkWidget* busy_progress_bar_new();
