// The OpenGL probe that the launcher asks GTK to skip through the environment, and the script's
// environment without the asking.
#include "environment.h"

#include <stdlib.h>

namespace {

// Written before any other thread exists, read after.
bool gl_probe_skipped = false;

}  // namespace

void skip_gl_probe() {
    if (getenv("GDK_GL") == nullptr) {
        setenv("GDK_GL", "disable", 1);
        gl_probe_skipped = true;
    }
}

Environment script_environment() {
    gchar** environment = g_get_environ();
    if (gl_probe_skipped) {
        environment = g_environ_unsetenv(environment, "GDK_GL");
    }
    return Environment(environment);
}
