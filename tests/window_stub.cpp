/*
 * Turns closing the loading window into a count tests can read.
 */
#include "window_stub.h"

#include "loading_window.h"

int hide_requests = 0;

void close_loading_window() {
    ++hide_requests;
}
