#pragma once

// Where GLib's and GTK's own messages go: standard error, never the console.

// Sends every message that GLib and the libraries on it log to standard error, as GLib's own
// writer does for warnings, with debug and informational ones dropped unless G_MESSAGES_DEBUG
// asks for them. Call once, on the main thread, before anything logs.
void send_library_messages_to_stderr();
