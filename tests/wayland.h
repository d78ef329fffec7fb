#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "harness.h"

// A toplevel window as sway lays it out.
struct SwayWindow {
    std::string title;
    std::string app_id;
    std::string shell;  // "xdg_shell" for a native Wayland client
    std::string type;   // "con" when tiled, "floating_con" when floating
    int width = 0;      // of the window's own area, without sway's border
    int height = 0;
};

// A private headless sway: a Wayland compositor with a runtime directory of its own and no
// Xwayland, run as an unprivileged user since it refuses root. `config` is added to its settings.
class Sway {
  public:
    explicit Sway(const std::string& config = "");

    // The environment changes that make a program a client of this compositor, and of no X server.
    std::map<std::string, std::string> client_env() const;
    // Runs a sway command, such as `[pid=1] kill`; true if sway carried it out.
    bool command(const std::string& command);
    // The toplevel window of process `pid`, if it has one on the screen.
    std::optional<SwayWindow> window(pid_t pid);

  private:
    // Sends one message of the IPC protocol and returns the reply's payload.
    std::string ask(unsigned type, const std::string& payload);

    TempDir runtime_;
    std::filesystem::path config_;  // in runtime_, which is made the unprivileged user's
    Child server_;
    std::string wayland_display_;
};
