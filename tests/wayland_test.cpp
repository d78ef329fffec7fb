// The launcher as a native Wayland client, on a private headless sway: no X server anywhere.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "harness.h"
#include "wayland.h"

using namespace std::chrono_literals;

namespace {

// The window of process `pid` once it is as `ready` asks; one with no app id if it does not get
// there in time.
SwayWindow wait_for_window(
    Sway& sway, pid_t pid,
    const std::function<bool(const SwayWindow&)>& ready = [](const SwayWindow&) { return true; }) {
    SwayWindow found;
    wait_until([&] {
        std::optional<SwayWindow> window = sway.window(pid);
        found = window.value_or(SwayWindow{});
        return window.has_value() && ready(found);
    });
    return found;
}

// The window comes with its title and app id, ignores the close request, leaves the screen on
// the end marker while the script goes on, and does not come back.
TEST(WaylandTest, NativeWindowIgnoresCloseAndLeavesOnTheEndMarker) {
    Sway sway;
    ScriptDir dir(end_marker_then_more);
    Launcher launcher(dir, "", {.env = sway.client_env()});
    SwayWindow window = wait_for_window(sway, launcher.pid());
    ASSERT_FALSE(window.app_id.empty()) << launcher.errors();
    EXPECT_EQ(window.title, "Please Wait");
    EXPECT_EQ(window.app_id, "launcher");
    EXPECT_EQ(window.shell, "xdg_shell");
    EXPECT_EQ(window.type, "con");  // tiled, as the compositor lays out every window

    ASSERT_TRUE(sway.command("[pid=" + std::to_string(launcher.pid()) + "] kill"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_TRUE(sway.window(launcher.pid()).has_value());

    dir.touch("go");
    EXPECT_TRUE(wait_until([&] { return !sway.window(launcher.pid()).has_value(); }));
    EXPECT_FALSE(dir.script_finished());

    dir.touch("again");
    ASSERT_TRUE(launcher.wait_for_output("Pip install started...\nOutput: END_PIP_INSTALL\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(sway.window(launcher.pid()).has_value());

    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_FALSE(sway.window(launcher.pid()).has_value());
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
    EXPECT_GE(window.width, 300);
    EXPECT_LT(window.width, 400);
    EXPECT_EQ(window.height, 100);
    dir.touch("finish");
}

}  // namespace
