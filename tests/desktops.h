#pragma once

// The desktops the launcher is tried on, each started privately and headless: its window
// manager or compositor, its own view of the windows it manages, and the close request that its
// user sends. Every desktop ends with everything it started.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

// A top-level window as the desktop's manager shows it.
struct ManagedWindow {
    std::string title;
    std::string app_id;  // the app id on Wayland; on X11, WM_CLASS's instance name
    int width = 0;       // of the window's own area, without the manager's frame
    int height = 0;
};

class Desktop {
  public:
    virtual ~Desktop() = default;

    // The environment changes that make a program a client of this desktop, and of no other.
    virtual std::map<std::string, std::string> client_env() const = 0;
    // The top-level window of process `pid` that the manager shows, if it shows one.
    virtual std::optional<ManagedWindow> window(pid_t pid) = 0;
    // Asks the window of process `pid` to close, as this desktop's user asks.
    virtual void request_close(pid_t pid) = 0;
    // Saves a picture of the window of process `pid` in the manager's frame, where the desktop
    // can take one.
    virtual void take_picture(pid_t /*pid*/, const std::filesystem::path& /*file*/) {}
};

// The desktops, by the names the table of tests gives them. Each starts its manager, on a
// display server of its own where it needs one, and returns once the manager manages.
std::unique_ptr<Desktop> start_openbox();
std::unique_ptr<Desktop> start_gnome_xorg();
std::unique_ptr<Desktop> start_kde_x11();
std::unique_ptr<Desktop> start_cinnamon();
std::unique_ptr<Desktop> start_xfce();
std::unique_ptr<Desktop> start_mate();
std::unique_ptr<Desktop> start_i3();
std::unique_ptr<Desktop> start_sway();
// GNOME on Wayland, its close request Alt+F4 or a press of the close button GTK draws.
std::unique_ptr<Desktop> start_gnome_wayland_alt_f4();
std::unique_ptr<Desktop> start_gnome_wayland_close_button();
std::unique_ptr<Desktop> start_kde_wayland();
