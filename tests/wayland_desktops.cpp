// The Wayland desktops: a compositor with a runtime directory of its own, the windows it shows,
// and the close request as the desktop's user sends it.
#include <json-glib/json-glib.h>

#include <fstream>
#include <stdexcept>

#include "accessibility.h"
#include "dbus.h"
#include "desktops.h"
#include "process.h"
#include "wayland.h"

namespace fs = std::filesystem;

namespace {

// The environment that makes a program a client of the compositor at `display` in `runtime`.
std::map<std::string, std::string> wayland_client_env(const fs::path& runtime,
                                                      const std::string& display) {
    return {{"WAYLAND_DISPLAY", display}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", ""}};
}

class SwayDesktop : public Desktop {
  public:
    std::map<std::string, std::string> client_env() const override { return sway_.client_env(); }

    std::optional<ManagedWindow> window(pid_t pid) override {
        std::optional<SwayWindow> shown = sway_.window(pid);
        if (!shown) {
            return std::nullopt;
        }
        return ManagedWindow{shown->title, shown->app_id, shown->width, shown->height};
    }

    // `kill` is what sway's users bind to a key: it sends the window xdg_toplevel's close.
    void request_close(pid_t pid) override {
        sway_.command("[pid=" + std::to_string(pid) + "] kill");
    }

  private:
    Sway sway_;
};

// GNOME's compositor alone, headless, as GTK's own tests run it. It lists no windows of its own,
// so the windows are seen as a screen reader sees them.
class MutterDesktop : public Desktop {
  public:
    enum class Close { alt_f4, close_button };

    explicit MutterDesktop(Close close)
        : close_(close),
          mutter_({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1024x768",
                   "--wayland-display", display},
                  {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                  runtime_.path(), {.err = discarded}) {
        // The remote-desktop session, through which the keys are sent, belongs to the connection
        // that made it, which lives as long as the desktop.
        bool ready = wait_until([&] {
            if (!mutter_.running() || !fs::exists(runtime_.path() / display)) {
                return false;
            }
            try {
                session_ = object_path(bus_.call(service, "/org/gnome/Mutter/RemoteDesktop",
                                                 service, "CreateSession"));
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        });
        if (!ready) {
            throw std::runtime_error("mutter did not start");
        }
        bus_.call(service, session_, session_interface, "Start");
        // The seat has a keyboard only once the session has sent a key; until then no window
        // gets the focus.
        constexpr guint32 shift = 0xffe1;  // Shift_L
        press_keys({{shift, true}, {shift, false}});
    }

    std::map<std::string, std::string> client_env() const override {
        return wayland_client_env(runtime_.path(), display);
    }

    std::optional<ManagedWindow> window(pid_t pid) override {
        std::optional<AccessibleFrame> frame = find_frame(pid, "Please Wait");
        if (!frame || !frame->showing) {
            return std::nullopt;
        }
        return ManagedWindow{frame->title, frame->application, frame->width, frame->height};
    }

    void request_close(pid_t pid) override {
        if (close_ == Close::close_button) {
            if (!click_button(pid, "Please Wait", "Close")) {
                throw std::runtime_error("the window has no close button");
            }
            return;
        }
        // Keys go to the window that has the focus, which mutter gives a new window soon after
        // it shows it.
        bool focused = wait_until([&] {
            std::optional<AccessibleFrame> frame = find_frame(pid, "Please Wait");
            return frame && frame->active;
        });
        if (!focused) {
            throw std::runtime_error("the window never got the keyboard's focus");
        }
        constexpr guint32 alt = 0xffe9;  // Alt_L
        constexpr guint32 f4 = 0xffc1;
        press_keys({{alt, true}, {f4, true}, {f4, false}, {alt, false}});
    }

  private:
    static constexpr const char* display = "wayland-gnome";
    static constexpr const char* service = "org.gnome.Mutter.RemoteDesktop";
    static constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";

    // Presses and releases keys, by their keysyms, through the remote-desktop session.
    void press_keys(std::initializer_list<std::pair<guint32, bool>> keys) {
        for (auto [keysym, pressed] : keys) {
            bus_.call(service, session_, session_interface, "NotifyKeyboardKeysym",
                      g_variant_new("(ub)", keysym, gboolean(pressed)));
        }
    }

    static std::string object_path(const VariantPtr& reply) {
        const gchar* path = nullptr;
        g_variant_get(reply.get(), "(&o)", &path);
        return path;
    }

    Close close_;
    TempDir runtime_;
    Child mutter_;
    BusConnection bus_;
    std::string session_;
};

// KWin on a virtual output. It is asked about its windows, and to close one, by scripts of the
// test's that it runs, which report back over the session bus.
class KWinDesktop : public Desktop {
  public:
    KWinDesktop()
        : program_(copy_without_capabilities(runtime_.path())),
          kwin_({program_.string(), "--virtual", "--socket", display, "--width", "1024", "--height",
                 "768", "--no-lockscreen", "--no-global-shortcuts"},
                {{"XDG_RUNTIME_DIR", runtime_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                runtime_.path(), {.err = discarded}),
          probe_(probe_name, "/", probe_xml, "()", true) {
        bool ready = wait_until([&] {
            return kwin_.running() && fs::exists(runtime_.path() / display) && scripting_ready();
        });
        if (!ready) {
            throw std::runtime_error("kwin_wayland did not start");
        }
    }

    std::map<std::string, std::string> client_env() const override {
        return wayland_client_env(runtime_.path(), display);
    }

    std::optional<ManagedWindow> window(pid_t pid) override {
        std::string found = run_script(
            "const list = [];\n"
            "for (const w of windows()) {\n"
            "    if (w.pid !== " +
            std::to_string(pid) +
            " || w.deleted || w.hidden ||"
            " w.minimized) continue;\n"
            "    const area = w.clientGeometry || w.bufferGeometry;\n"
            "    list.push({title: w.caption, app_id: w.resourceClass, width: area.width,"
            " height: area.height});\n"
            "}\n"
            "report(JSON.stringify(list));\n");
        return first_window(found);
    }

    // What KWin does for its title bar's close button and for Alt+F4.
    void request_close(pid_t pid) override {
        run_script(
            "for (const w of windows()) {\n"
            "    if (w.pid === " +
            std::to_string(pid) +
            ") w.closeWindow();\n"
            "}\n"
            "report(\"\");\n");
    }

  private:
    static constexpr const char* display = "wayland-kde";
    static constexpr const char* probe_name = "org.launcher.KWinProbe";
    static constexpr const char* probe_xml = R"(
<node>
  <interface name="org.launcher.KWinProbe">
    <method name="Report"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

    // A binary with file capabilities cannot be executed on these machines; a copy has none.
    static fs::path copy_without_capabilities(const fs::path& runtime) {
        fs::path copy = runtime / "kwin_wayland";
        fs::copy_file("/usr/bin/kwin_wayland", copy);
        return copy;
    }

    bool scripting_ready() {
        try {
            bus_.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                      g_variant_new("(s)", "none"));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // Runs `body` as a KWin script and returns what it reported. The script finds the windows
    // with windows() and hands its answer to report(text).
    std::string run_script(const std::string& body) {
        std::string name = "launcher_probe_" + std::to_string(++scripts_);
        fs::path file = runtime_.path() / (name + ".js");
        std::ofstream(file) << "function windows() {\n"
                               "    return workspace.windowList ? workspace.windowList()"
                               " : workspace.clientList();\n"
                               "}\n"
                               "function report(text) {\n"
                               "    callDBus(\""
                            << probe_name << "\", \"/\", \"" << probe_name
                            << "\", \"Report\", text);\n"
                               "}\n"
                            << body;
        VariantPtr loaded =
            bus_.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                      g_variant_new("(ss)", file.c_str(), name.c_str()));
        gint32 id = -1;
        g_variant_get(loaded.get(), "(i)", &id);
        // Plasma 6 puts a loaded script under /Scripting, Plasma 5 at the top.
        for (const std::string& path :
             {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
            try {
                bus_.call("org.kde.KWin", path, "org.kde.kwin.Script", "run");
                break;
            } catch (const std::runtime_error&) {
            }
        }
        std::optional<VariantPtr> report = probe_.wait_for_call(std::chrono::seconds(10));
        bus_.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                  g_variant_new("(s)", name.c_str()));
        if (!report) {
            throw std::runtime_error("KWin ran no script of ours");
        }
        const gchar* text = nullptr;
        g_variant_get(report->get(), "(&s)", &text);
        return text;
    }

    static std::optional<ManagedWindow> first_window(const std::string& json) {
        std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(),
                                                                      g_object_unref);
        if (!json_parser_load_from_data(parser.get(), json.data(), json.size(), nullptr)) {
            throw std::runtime_error("KWin's report is not JSON: " + json);
        }
        JsonArray* list = json_node_get_array(json_parser_get_root(parser.get()));
        if (json_array_get_length(list) == 0) {
            return std::nullopt;
        }
        JsonObject* w = json_array_get_object_element(list, 0);
        return ManagedWindow{json_object_get_string_member(w, "title"),
                             json_object_get_string_member(w, "app_id"),
                             int(json_object_get_double_member(w, "width")),
                             int(json_object_get_double_member(w, "height"))};
    }

    TempDir runtime_;
    fs::path program_;
    Child kwin_;
    BusConnection bus_;
    BusService probe_;
    int scripts_ = 0;
};

}  // namespace

std::unique_ptr<Desktop> start_sway() {
    return std::make_unique<SwayDesktop>();
}

std::unique_ptr<Desktop> start_gnome_wayland_alt_f4() {
    return std::make_unique<MutterDesktop>(MutterDesktop::Close::alt_f4);
}

std::unique_ptr<Desktop> start_gnome_wayland_close_button() {
    return std::make_unique<MutterDesktop>(MutterDesktop::Close::close_button);
}

std::unique_ptr<Desktop> start_kde_wayland() {
    return std::make_unique<KWinDesktop>();
}
