// The X11 desktops: a window manager on a private X server, what it lists of its clients, and
// the close request as the desktop's user sends it.
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "dbus.h"
#include "desktops.h"
#include "process.h"
#include "x11.h"

namespace fs = std::filesystem;

namespace {

// Tells the session bus the display, so that the services it starts for the manager find it, as
// a desktop session tells its bus at login. True once it is told.
bool share_display(const std::string& display) {
    GVariantBuilder env;
    g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&env, "{ss}", "DISPLAY", display.c_str());
    BusConnection().call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env));
    return true;
}

// The command that asks the window manager to close `window`.
using CloseCommand = std::function<std::vector<std::string>(Window)>;

// The EWMH close request (_NET_CLOSE_WINDOW), which the manager turns into WM_DELETE_WINDOW as
// it does for its own close button.
std::vector<std::string> wmctrl_close(Window window) {
    std::ostringstream id;
    id << "0x" << std::hex << window;
    return {"wmctrl", "-i", "-c", id.str()};
}

class X11Desktop : public Desktop {
  public:
    // Starts `manager`, given the runtime directory, on a private X server, and returns once it
    // manages the screen.
    X11Desktop(const std::function<std::vector<std::string>(const fs::path&)>& manager,
               CloseCommand close)
        : argv_(manager(runtime_.path())),
          manager_(argv_, env(), runtime_.path(), {.err = discarded}),
          close_(std::move(close)) {
        wait_until([&] { return !manager_.running() || has_window_manager(x_.display()); });
        if (!manager_.running()) {
            throw std::runtime_error(argv_[0] + " ended as it started");
        }
        if (!manages_windows(x_.display())) {
            throw std::runtime_error(argv_[0] + " does not manage windows");
        }
    }

    std::map<std::string, std::string> client_env() const override { return env(); }

    std::optional<ManagedWindow> window(pid_t pid) override {
        Window client = find_client(pid);
        if (client == None || map_state(x_.display(), client) != MapState::viewable) {
            return std::nullopt;
        }
        Size size = window_size(x_.display(), client);
        return ManagedWindow{window_title(x_.display(), client),
                             window_instance(x_.display(), client), size.width, size.height};
    }

    void request_close(pid_t pid) override {
        Window client = find_client(pid);
        if (client != None) {
            Child(close_(client), client_env()).wait();
        }
    }

    // Cut from the screen rather than read from the frame's window, so that it shows the title
    // bar that a compositing manager draws on the screen alone. A tiling manager, which gives
    // no frame's extents, lays the window across the whole screen.
    void take_picture(pid_t pid, const fs::path& file) override {
        Window client = find_client(pid);
        if (client == None) {
            return;
        }
        std::optional<Area> frame = frame_area(x_.display(), client);
        if (!frame) {
            Child({"import", "-window", "root", file.string()}, env()).wait();
            return;
        }
        std::string crop = std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                           "+" + std::to_string(frame->x) + "+" + std::to_string(frame->y);
        Child({"import", "-window", "root", "-crop", crop, file.string()}, env()).wait();
    }

  private:
    // The session type is what a login to an X11 session sets; muffin 6 ends at once without it.
    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", x_.name()},
                {"XDG_RUNTIME_DIR", runtime_.path()},
                {"XDG_SESSION_TYPE", "x11"},
                {"WAYLAND_DISPLAY", ""}};
    }

    Window find_client(pid_t pid) {
        for (Window client : client_list(x_.display())) {
            if (window_pid(x_.display(), client) == pid) {
                return client;
            }
        }
        return None;
    }

    XServer x_;
    bool display_shared_ = share_display(x_.name());
    TempDir runtime_;
    std::vector<std::string> argv_;
    Child manager_;
    CloseCommand close_;
};

// A manager started as it is, whatever its runtime directory.
std::function<std::vector<std::string>(const fs::path&)> plain(std::vector<std::string> argv) {
    return [argv = std::move(argv)](const fs::path&) { return argv; };
}

}  // namespace

std::unique_ptr<Desktop> start_openbox() {
    return std::make_unique<X11Desktop>(plain({"openbox", "--sm-disable"}), wmctrl_close);
}

std::unique_ptr<Desktop> start_gnome_xorg() {
    return std::make_unique<X11Desktop>(plain({"mutter", "--x11", "--replace", "--sm-disable"}),
                                        wmctrl_close);
}

std::unique_ptr<Desktop> start_kde_x11() {
    return std::make_unique<X11Desktop>(plain({"kwin_x11", "--replace"}), wmctrl_close);
}

std::unique_ptr<Desktop> start_cinnamon() {
    return std::make_unique<X11Desktop>(plain({"muffin", "--replace"}), wmctrl_close);
}

std::unique_ptr<Desktop> start_xfce() {
    return std::make_unique<X11Desktop>(plain({"xfwm4", "--replace", "--sm-client-disable"}),
                                        wmctrl_close);
}

std::unique_ptr<Desktop> start_mate() {
    return std::make_unique<X11Desktop>(plain({"marco", "--replace"}), wmctrl_close);
}

// i3 closes a window with its `kill` command, which its users bind to a key; it sends
// WM_DELETE_WINDOW to a window that takes it.
std::unique_ptr<Desktop> start_i3() {
    auto i3 = [](const fs::path& runtime) -> std::vector<std::string> {
        fs::path config = runtime / "i3.config";
        std::ofstream(config) << "# i3 config file (v4)\nfont pango:DejaVu Sans 10\n";
        return {"i3", "-c", config.string()};
    };
    auto kill = [](Window window) -> std::vector<std::string> {
        return {"i3-msg", "-q", "[id=" + std::to_string(window) + "] kill"};
    };
    return std::make_unique<X11Desktop>(i3, kill);
}
