// Starts a program and reports, from the X server's own notifications, when its window of a
// given title is mapped and when it is unmapped.
//
//   xwatch TITLE [--unmap] -- PROGRAM [ARGUMENT...]
//
// Prints "pid N" once the program runs, "map_ms T" with the milliseconds from just before its
// exec to the MapNotify of its window (or to when it is first seen mapped), and with --unmap also
// "unmap_at S", the wall-clock time of the UnmapNotify in seconds. The program's stdout and stderr
// go to /dev/null, so that only these lines are on xwatch's, and only xwatch's own complaints on
// its stderr. Leaves the program running, unless a wait runs out: then it ends the program, says on
// stderr what it waited for, and exits 1.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Ample on a loaded machine; the unmap waits for the benchmark's measuring of the shown window.
constexpr double map_limit_seconds = 60;
constexpr double unmap_limit_seconds = 120;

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

bool is_mapped(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state != IsUnmapped;
}

int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

// Waits for the next event until `deadline` on the monotonic clock; false if it runs out.
bool next_event(Display* display, XEvent& event, double deadline) {
    while (XPending(display) == 0) {
        double left = deadline - now(CLOCK_MONOTONIC);
        if (left <= 0) {
            return false;
        }
        pollfd connection{ConnectionNumber(display), POLLIN, 0};
        poll(&connection, 1, static_cast<int>(left * 1000) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

[[noreturn]] void give_up(pid_t program, const std::string& what, double seconds) {
    std::fprintf(stderr, "xwatch: %s within %.0f s\n", what.c_str(), seconds);
    kill(program, SIGTERM);
    std::exit(1);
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
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    double started = now(CLOCK_MONOTONIC);
    pid_t pid = fork();
    if (pid == 0) {
        close(ConnectionNumber(display));
        int nothing = open("/dev/null", O_WRONLY);
        dup2(nothing, STDOUT_FILENO);
        dup2(nothing, STDERR_FILENO);
        close(nothing);
        execvp(argv[command], argv + command);
        _exit(127);
    }
    std::printf("pid %d\n", pid);
    std::fflush(stdout);

    // A toplevel's map under a window manager reaches only whoever selects it on the window
    // itself, which we can do only once we hear that it exists. So a window is looked at on its
    // creation, once selected, in case it was mapped before the selection took, and again on its
    // map and on a change of its title.
    auto shown_with_title = [&](Window window) {
        return is_mapped(display, window) && title_of(display, window) == title;
    };
    Window watched = None;
    double deadline = started + map_limit_seconds;
    while (watched == None) {
        XEvent event;
        if (!next_event(display, event, deadline)) {
            give_up(pid, "no window titled \"" + title + "\" was mapped", map_limit_seconds);
        }
        Window candidate = None;
        if (event.type == CreateNotify) {
            candidate = event.xcreatewindow.window;
            XSelectInput(display, candidate, StructureNotifyMask | PropertyChangeMask);
        } else if (event.type == MapNotify) {
            candidate = event.xmap.window;
        } else if (event.type == PropertyNotify && event.xproperty.atom == name) {
            candidate = event.xproperty.window;
        }
        if (candidate != None && shown_with_title(candidate)) {
            watched = candidate;
        }
    }
    std::printf("map_ms %.3f\n", (now(CLOCK_MONOTONIC) - started) * 1000);
    std::fflush(stdout);
    if (!watch_unmap) {
        return 0;
    }

    deadline = now(CLOCK_MONOTONIC) + unmap_limit_seconds;
    for (;;) {
        XEvent event;
        if (!next_event(display, event, deadline)) {
            give_up(pid, "the window \"" + title + "\" was not unmapped", unmap_limit_seconds);
        }
        if (event.type == UnmapNotify && event.xunmap.window == watched &&
            event.xunmap.event == watched) {
            std::printf("unmap_at %.6f\n", now(CLOCK_REALTIME));
            return 0;
        }
    }
}
