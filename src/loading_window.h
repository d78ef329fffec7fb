#pragma once

// The loading window's two operations: building and running it, on the main thread, and hiding
// it, which the worker asks for.

// Builds the "Please Wait" window, starts the worker thread and runs the event loop.
// Runs on the main thread, which becomes the UI thread; returns only if the loop ends.
void show_loading_window();

// Hides the loading window. Callable from any thread, any number of times: the hiding itself
// is carried out on the UI thread, and only the first call hands it any work; later calls cost
// nothing and change nothing.
void close_loading_window();
