// The least that a window which hides on a marker needs: maps a 300x100 window titled
// "Please Wait" and reads its stdin on its one thread; as soon as a line holds END_PIP_INSTALL it
// unmaps the window and flushes. Runs until it is ended.
//
//   xfloor
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xfloor: cannot open display\n");
        return 1;
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 100, 0,
                                        BlackPixel(display, 0), WhitePixel(display, 0));
    Xutf8SetWMProperties(display, window, "Please Wait", nullptr, nullptr, 0, nullptr, nullptr,
                         nullptr);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("Please Wait"), 11);
    XMapWindow(display, window);
    XFlush(display);

    std::string line;
    char buffer[4096];
    ssize_t count;
    while ((count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        line.append(buffer, count);
        if (line.find("END_PIP_INSTALL") != std::string::npos) {
            XUnmapWindow(display, window);
            XFlush(display);
        }
        size_t end = line.rfind('\n');
        if (end != std::string::npos) {
            line.erase(0, end + 1);
        }
    }
    for (;;) {
        pause();
    }
}
