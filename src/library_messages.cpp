// GLib's messages on standard error. Its own writer sends debug and informational messages to
// standard output, which is the console here, and can be told otherwise only from GLib 2.68 on.
#include "library_messages.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

// The levels that GLib's writer sends to standard error by itself.
constexpr int stderr_levels =
    G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE;

// Debug and informational messages are shown where G_MESSAGES_DEBUG names their domain, or "all".
bool asked_for(GLogLevelFlags level, const GLogField* fields, gsize count) {
    if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) == 0) {
        return true;
    }
    const char* wanted = g_getenv("G_MESSAGES_DEBUG");
    if (wanted == nullptr) {
        return false;
    }
    if (std::strcmp(wanted, "all") == 0) {
        return true;
    }
    for (gsize i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            return std::strstr(wanted, static_cast<const char*>(fields[i].value)) != nullptr;
        }
    }
    return false;
}

GLogWriterOutput write_to_stderr(GLogLevelFlags level, const GLogField* fields, gsize count,
                                 gpointer data) {
    // GLib's writer keeps what it does well: the journal, and ending the program on a fatal one.
    if ((level & stderr_levels) != 0) {
        return g_log_writer_default(level, fields, count, data);
    }
    if (!asked_for(level, fields, count)) {
        return G_LOG_WRITER_HANDLED;
    }
    if (g_log_writer_is_journald(fileno(stderr))) {
        return g_log_writer_journald(level, fields, count, data);
    }
    gchar* line = g_log_writer_format_fields(level, fields, count,
                                             g_log_writer_supports_color(fileno(stderr)));
    std::fprintf(stderr, "%s\n", line);
    g_free(line);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void send_library_messages_to_stderr() {
    g_log_set_writer_func(write_to_stderr, nullptr, nullptr);
}
