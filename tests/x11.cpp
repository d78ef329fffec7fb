// The private X server, and the launcher's window as X11 shows it.
#include "x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace {

// Xlib's default handler ends the process. A window can vanish between being found and being asked
// about, so errors are ignored here and the failed calls report it through their results.
int x_error_handler(Display*, XErrorEvent*) {
    return 0;
}

// Reads the first value of a numeric property; nothing comes back if it is absent, of another type
// or not of format 32.
std::optional<long> cardinal_property(Display* display, Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    Atom atom = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<long> value;
    if (count == 1 && format == 32) {
        // Xlib hands out format 32 items as longs, even where a long has 64 bits.
        value = *reinterpret_cast<long*>(data);
    }
    XFree(data);
    return value;
}

// Accepts a property of whatever type. Xlib allocates a byte more than the value needs, so even an
// empty property gives data, and null means that there is none.
bool has_property(Display* display, Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False,
                       AnyPropertyType, &type, &format, &count, &after, &data);
    if (data == nullptr) {
        return false;
    }
    XFree(data);
    return true;
}

// Searches depth-first below `parent`, since a window manager may put the window inside a frame of
// its own instead of directly under the root.
Window find_in_tree(Display* display, Window parent, pid_t pid) {
    Window root_return;
    Window parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
        return None;
    }
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        // A window without the property gives an empty optional, which equals no pid. The title
        // tells the window from others the same process may own.
        if (cardinal_property(display, children[i], "_NET_WM_PID") == pid &&
            window_title(display, children[i]) == "Please Wait") {
            found = children[i];
        } else {
            found = find_in_tree(display, children[i], pid);
        }
    }
    // The list is null when there are no children.
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

}  // namespace

XServer::XServer()
    : server_({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
              ".", {.err = discarded, .extra = ready_.write}) {
    // Xvfb picks a free display number and writes it to descriptor 3 once it is ready; a line of 5
    // becomes ":5".
    name_ = ":" + ready_.first_line("Xvfb");
    XSetErrorHandler(x_error_handler);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + name_);
    }
}

XServer::~XServer() {
    // This runs before the members are destroyed, so the connection is closed while the server is
    // still up.
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

Window find_window(Display* display, pid_t pid) {
    return find_in_tree(display, DefaultRootWindow(display), pid);
}

// Looks the window up afresh on each try. When time runs out, the result is what the last try
// found: None, or a window that is not viewable, so callers have to check.
Window wait_for_viewable_window(Display* display, pid_t pid) {
    Window window = None;
    wait_until([&] {
        window = find_window(display, pid);
        return window != None && map_state(display, window) == MapState::viewable;
    });
    return window;
}

MapState map_state(Display* display, Window window) {
    XWindowAttributes attributes;
    // The round trip makes the server handle this connection's earlier requests before the state
    // is read.
    XSync(display, False);
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return MapState::missing;
    }
    // A mapped window with an unmapped ancestor is not viewable and counts as unmapped.
    return attributes.map_state == IsViewable ? MapState::viewable : MapState::unmapped;
}

Size window_size(Display* display, Window window) {
    // Zeroed so that a window that is gone has the size 0 by 0.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return {attributes.width, attributes.height};
}

std::string window_title(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    // The length is in units of 4 bytes, so up to 1024 bytes of title are read. `count` is in
    // bytes, as UTF-8 text has format 8.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 256,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return {};
    }
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
}

// Pixels come row by row, so the one at (x, y) has index y * width + x: in a window 300 wide, (5,
// 2) is at 605. The result is empty if the image cannot be read, as for an unmapped window.
std::vector<unsigned long> window_pixels(Display* display, Window window) {
    Size size = window_size(display, window);
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            pixels.push_back(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return pixels;
}

// Sends the message a window manager sends when its close button is used: the window is asked to
// close, not destroyed.
void send_close_request(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

bool has_window_manager(Display* display) {
    return has_property(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK");
}

// Tests for a working manager by mapping a small window and waiting for the WM_STATE that a
// manager sets on windows it adopts. Without a manager the window is mapped directly and never
// gets it, so the result is false once the time is up.
bool manages_windows(Display* display) {
    Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    auto has_wm_state = [&] { return has_property(display, probe, "WM_STATE"); };
    // A manager says that it runs before it is done starting, and may drop a request that comes
    // in between; a window that is still unmapped asks again.
    bool managed = wait_until([&] {
        XMapWindow(display, probe);
        return wait_until(has_wm_state, std::chrono::seconds(1));
    });
    XDestroyWindow(display, probe);
    // Makes sure that the server has removed the probe before the caller goes on.
    XSync(display, False);
    return managed;
}

// Lists the windows the manager says it manages, at most 4096; empty if the root has no such
// property.
std::vector<Window> client_list(Display* display) {
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    std::vector<Window> clients;
    XSync(display, False);
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 4096, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        // Format 32 comes as longs, whatever their size.
        auto* windows = reinterpret_cast<unsigned long*>(data);
        clients.assign(windows, windows + count);
        XFree(data);
    }
    return clients;
}

// Returns 0 for a window that names no process.
pid_t window_pid(Display* display, Window window) {
    return static_cast<pid_t>(cardinal_property(display, window, "_NET_WM_PID").value_or(0));
}

std::string window_instance(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) {
        return {};
    }
    std::string instance = hint.res_name != nullptr ? hint.res_name : "";
    // Both strings are allocated by Xlib and belong to the caller, though just the first is used.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return instance;
}

// The window's area with its frame, in root coordinates; nothing if no frame extents are set. A
// 300 by 100 window at (100, 80) with extents 5, 5, 30, 5 gives (95, 50) and 310 by 135.
std::optional<Area> frame_area(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4,
                           False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    // Format 32 comes as longs: left, right, top, bottom.
    std::vector<long> extents(4, 0);
    // Any other count leaves the extents at zero, so the area is the window's own.
    if (count == 4) {
        extents.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
    }
    XFree(data);
    Size size = window_size(display, window);
    int x = 0;
    int y = 0;
    Window child;
    // Translating the window's origin to the root works however deeply the window is nested in
    // frames.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Area{int(x - extents[0]), int(y - extents[2]), int(size.width + extents[0] + extents[1]),
                int(size.height + extents[2] + extents[3])};
}
