// A GL driver for libglvnd to load by the name in __GLX_VENDOR_LIBRARY_NAME, found on
// LD_LIBRARY_PATH. It is broken, as it has no entry point for libglvnd, and it says on stderr
// that it was loaded, so that a test sees a GL probe that would otherwise leave no trace.
#include <unistd.h>

namespace {

__attribute__((constructor)) void say_loaded() {
    const char text[] = "broken GL driver loaded\n";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
}

}  // namespace
