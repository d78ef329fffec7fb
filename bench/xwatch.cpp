// Starts a program and reports, from the X server's own notifications, when its window of a
// given title is mapped and when it is unmapped.
//
//   xwatch TITLE [--unmap] -- PROGRAM [ARGUMENT...]
//
// Prints "pid N" once the program runs, "map_ms T" with the milliseconds from just before its
// exec to the MapNotify of its window, and with --unmap also "unmap_at S", the wall-clock time
// of the UnmapNotify in seconds. The program's stdout goes to /dev/null, so that only these lines
// are on xwatch's. Leaves the program running.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::string title_of(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 256,
                           False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return {};
    }
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: xwatch TITLE [--unmap] -- PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    std::string title = argv[1];
    bool watch_unmap = std::strcmp(argv[2], "--unmap") == 0;
    int command = watch_unmap ? 4 : 3;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xwatch: cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    double started = now(CLOCK_MONOTONIC);
    pid_t pid = fork();
    if (pid == 0) {
        close(ConnectionNumber(display));
        int nothing = open("/dev/null", O_WRONLY);
        dup2(nothing, STDOUT_FILENO);
        close(nothing);
        execvp(argv[command], argv + command);
        _exit(127);
    }
    std::printf("pid %d\n", pid);
    std::fflush(stdout);

    Window watched = None;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify) {
            // Its own map and unmap notifications come to whoever selects them on it.
            XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
        } else if (event.type == MapNotify && watched == None &&
                   title_of(display, event.xmap.window) == title) {
            watched = event.xmap.window;
            std::printf("map_ms %.3f\n", (now(CLOCK_MONOTONIC) - started) * 1000);
            std::fflush(stdout);
            if (!watch_unmap) {
                return 0;
            }
        } else if (event.type == UnmapNotify && event.xunmap.window == watched &&
                   event.xunmap.event == watched) {
            std::printf("unmap_at %.6f\n", now(CLOCK_REALTIME));
            return 0;
        }
    }
}
