// The launcher as a native Wayland client, on a private headless sway: no X server anywhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"
#include "wayland.h"

using namespace std::chrono_literals;

namespace {

// The window comes with its title and app id, ignores the close request, leaves the screen on
// the end marker while the script goes on, and does not come back.
TEST(WaylandTest, NativeWindowIgnoresCloseAndLeavesOnTheEndMarker) {
    Sway sway;
    ScriptDir dir(end_marker_then_more);
    Launcher launcher(dir, "", {.env = sway.client_env()});
    std::optional<SwayWindow> window;
    ASSERT_TRUE(wait_until([&] { return (window = sway.window(launcher.pid())).has_value(); }))
        << launcher.errors();
    EXPECT_EQ(window->title, "Please Wait");
    EXPECT_EQ(window->app_id, "launcher");
    EXPECT_EQ(window->shell, "xdg_shell");
    EXPECT_EQ(window->type, "con");  // tiled, as the compositor lays out every window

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
    std::optional<SwayWindow> window;
    ASSERT_TRUE(wait_until([&] {
        window = sway.window(launcher.pid());
        return window && window->type == "floating_con" && window->width > 0;
    })) << launcher.errors();
    EXPECT_GE(window->width, 300);
    EXPECT_LT(window->width, 400);
    EXPECT_EQ(window->height, 100);
    dir.touch("finish");
}

}  // namespace
