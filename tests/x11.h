#pragma once

// A private X server, and what a test reads off it of the launcher's window.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"

// A private X server, on a display of its own.
class XServer {
  public:
    XServer();
    ~XServer();
    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

  private:
    Pipe ready_;  // Xvfb writes its display number to it once it accepts clients
    Child server_;
    std::string name_;
    Display* display_ = nullptr;
};

// The launcher's top-level window ("Please Wait" with the launcher's pid), or None.
Window find_window(Display* display, pid_t pid);
// The same, once it is on the screen; None if it does not get there in time.
Window wait_for_viewable_window(Display* display, pid_t pid);

enum class MapState { missing, unmapped, viewable };
MapState map_state(Display* display, Window window);

struct Size {
    int width;
    int height;
};
Size window_size(Display* display, Window window);
std::string window_title(Display* display, Window window);
// The window's pixels as they are on the screen now.
std::vector<unsigned long> window_pixels(Display* display, Window window);

// Sends the window manager's close request straight to the window, as a window manager does.
void send_close_request(Display* display, Window window);

// Where on the screen `window` lies with the frame its manager puts around it; none if the
// manager does not say how large its frame is (_NET_FRAME_EXTENTS).
struct Area {
    int x;
    int y;
    int width;
    int height;
};
std::optional<Area> frame_area(Display* display, Window window);

// True once a window manager has said, on the root window, that it manages the screen.
bool has_window_manager(Display* display);
// True once the window manager takes a window of ours and gives it a WM_STATE, as every
// manager does with the windows it manages; false if it takes none in time.
bool manages_windows(Display* display);
// The windows the window manager lists as its clients (_NET_CLIENT_LIST), oldest first.
std::vector<Window> client_list(Display* display);
// The process that says it owns `window` (_NET_WM_PID); 0 if it says none.
pid_t window_pid(Display* display, Window window);
// The instance name of the window's class (WM_CLASS), which GTK takes from the program's name.
std::string window_instance(Display* display, Window window);
