#pragma once

// The environment: what the launcher asks of GTK through it, and what the script gets of it.
// GTK 3, opening an X display on which no GTK program has run yet, probes OpenGL to choose its
// visuals, and keeps the system's GL driver loaded for the process's life. The launcher draws
// with cairo alone, so it asks GTK for no probe, and keeps the asking from the script.

#include <glib.h>

#include <memory>

// Sets GDK_GL=disable for GTK to read, unless the user has set GDK_GL, whose word stands. Call
// on the main thread before gtk_init and before any other thread exists, as it changes the
// environment.
void skip_gl_probe();

struct EnvironmentFree {
    void operator()(gchar** environment) const { g_strfreev(environment); }
};
using Environment = std::unique_ptr<gchar*[], EnvironmentFree>;

// The environment the script gets: the launcher's own, without what skip_gl_probe set in it.
Environment script_environment();
