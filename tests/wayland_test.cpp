// The launcher as a native Wayland client on a tiling compositor, a private headless sway with no
// X server anywhere, told to float it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "harness.h"
#include "wayland.h"

namespace {

// The window of process `pid` once it is as `ready` asks; one with no app id if it does not get
// there in time.
SwayWindow wait_for_window(Sway& sway, pid_t pid,
                           const std::function<bool(const SwayWindow&)>& ready) {
    SwayWindow found;
    wait_until([&] {
        std::optional<SwayWindow> window = sway.window(pid);
        found = window.value_or(SwayWindow{});
        return window.has_value() && ready(found);
    });
    return found;
}

// A tiling compositor lays every window across the screen unless told otherwise; with the rule
// the guide gives, the window floats at its own size, grown only to fit the label's text.
TEST(WaylandTest, FloatsAtItsOwnSizeWithTheTilingRule) {
    Sway sway("for_window [app_id=\"launcher\"] floating enable\n");
    ScriptDir dir("wait_for finish\n");
    Launcher launcher(dir, "", {.env = sway.client_env()});
    SwayWindow window = wait_for_window(sway, launcher.pid(), [](const SwayWindow& shown) {
        return shown.type == "floating_con" && shown.width > 0;
    });
    ASSERT_EQ(window.type, "floating_con") << launcher.errors();
    EXPECT_EQ(window.shell, "xdg_shell");
    EXPECT_GE(window.width, 300);
    EXPECT_LT(window.width, 400);
    EXPECT_EQ(window.height, 100);
    dir.touch("finish");
}

}  // namespace
