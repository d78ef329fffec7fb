#pragma once

// What a screen reader finds of a program's windows, through AT-SPI on the test's session bus.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Accessible = std::unique_ptr<AtspiAccessible, decltype(&g_object_unref)>;

Accessible held(AtspiAccessible* accessible);
std::string name_of(AtspiAccessible* accessible);
// Asked anew, not taken from what was said before.
bool has_state(AtspiAccessible* accessible, AtspiStateType state);
// The first of `accessible` and its descendants, depth first, that has `role`, and `name` if
// one is given.
Accessible find_role(AtspiAccessible* accessible, AtspiRole role, const std::string& name = "");
// The application whose process is `pid`, once it has made itself known.
Accessible find_application(pid_t pid);
// The names of what `accessible` is labelled by.
std::vector<std::string> labelled_by(AtspiAccessible* accessible);

// A program's top-level window as a screen reader finds it.
struct AccessibleFrame {
    std::string application;  // the program's name, as GTK gives it
    std::string title;
    bool showing;
    bool active;  // it has the keyboard's focus
    int width;
    int height;
};

// The window titled `title` of process `pid`, if the program lists one.
std::optional<AccessibleFrame> find_frame(pid_t pid, const std::string& title);

// Presses the button named `name` in the window titled `title` of process `pid` through its
// accessible click action, as a screen reader's user does; false if there is no such button.
bool click_button(pid_t pid, const std::string& title, const std::string& name);

// The AT-SPI client of the test process, on the session bus it finds then.
class ScreenReader {
  public:
    ScreenReader();
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    ~ScreenReader();
};
