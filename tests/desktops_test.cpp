// The launcher on each desktop people use, each row started privately and headless: its window
// comes as the desktop's manager shows it, ignores the close request sent that desktop's way,
// leaves on the end marker while the script goes on and does not come back, and the row leaves
// nothing running.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "accessibility.h"
#include "desktops.h"
#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct DesktopRow {
    const char* name;
    std::function<std::unique_ptr<Desktop>()> start;
    // A tiling manager lays the window out across the screen, at a size of its own.
    bool tiles = false;
};

void PrintTo(const DesktopRow& row, std::ostream* out) {
    *out << row.name;
}

const DesktopRow desktop_rows[] = {
    {"openbox", start_openbox},
    {"gnome_xorg", start_gnome_xorg},
    {"kde_plasma_x11", start_kde_x11},
    {"cinnamon", start_cinnamon},
    {"xfce", start_xfce},
    {"mate", start_mate},
    {"i3", start_i3, true},
    {"sway", start_sway, true},
    {"gnome_wayland_alt_f4", start_gnome_wayland_alt_f4},
    {"gnome_wayland_close_button", start_gnome_wayland_close_button},
    {"kde_plasma_wayland", start_kde_wayland},
};

// The environment of a program on `desktop`, a screen reader's client too.
std::map<std::string, std::string> on(const Desktop& desktop) {
    std::map<std::string, std::string> env = desktop.client_env();
    env["NO_AT_BRIDGE"] = "";
    return env;
}

// The launcher's window as a screen reader finds it: listed and showing, or not.
bool reader_sees_it_showing(pid_t pid) {
    std::optional<AccessibleFrame> frame = find_frame(pid, "Please Wait");
    return frame.has_value() && frame->showing;
}

// The whole life of the launcher's window on the desktop of `row`.
void live_on(const DesktopRow& row) {
    std::unique_ptr<Desktop> desktop = row.start();
    // So that the close check cannot pass because the request never arrives: sent the same way,
    // it closes GTK's own plain window.
    {
        Child plain({GTKPLAIN_PATH}, on(*desktop));
        ASSERT_TRUE(wait_until([&] { return desktop->window(plain.pid()).has_value(); }));
        desktop->request_close(plain.pid());
        EXPECT_TRUE(wait_until([&] { return !desktop->window(plain.pid()).has_value(); }, 10s))
            << "the close request did not reach a plain GTK window";
    }

    ScriptDir dir(end_marker_then_more);
    Launcher launcher(dir, "", {.env = on(*desktop)});
    ManagedWindow window;
    ASSERT_TRUE(wait_until([&] {
        std::optional<ManagedWindow> shown = desktop->window(launcher.pid());
        window = shown.value_or(ManagedWindow{});
        return shown.has_value();
    })) << launcher.errors();
    EXPECT_EQ(window.title, "Please Wait");
    EXPECT_EQ(window.app_id, "launcher");
    std::cout << "[ SIZE     ] " << row.name << ": " << window.width << "x" << window.height
              << "\n";
    testing::Test::RecordProperty(
        "size", std::to_string(window.width) + "x" + std::to_string(window.height));
    if (row.tiles) {
        EXPECT_GT(window.width, 400) << "not laid across the screen";
    } else {
        // 300x100, grown only where the desktop's font makes the text wider.
        EXPECT_GE(window.width, 300);
        EXPECT_LT(window.width, 400);
        EXPECT_EQ(window.height, 100);
    }
    EXPECT_TRUE(wait_until([&] { return reader_sees_it_showing(launcher.pid()); }));
    desktop->request_close(launcher.pid());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_TRUE(desktop->window(launcher.pid()).has_value()) << "the close request closed it";
    EXPECT_TRUE(reader_sees_it_showing(launcher.pid()));
    // Taken now, as the window has been on the screen a while, faded in where the desktop fades.
    fs::path pictures = fs::path(BUILD_DIR) / "desktops";
    fs::create_directories(pictures);
    desktop->take_picture(launcher.pid(), pictures / (std::string(row.name) + ".png"));

    dir.touch("go");
    EXPECT_TRUE(wait_until([&] { return !desktop->window(launcher.pid()).has_value(); }))
        << "the end marker did not hide it";
    EXPECT_TRUE(wait_until([&] { return !reader_sees_it_showing(launcher.pid()); }));
    EXPECT_FALSE(dir.script_finished());

    dir.touch("again");
    ASSERT_TRUE(launcher.wait_for_output("Pip install started...\nOutput: END_PIP_INSTALL\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(desktop->window(launcher.pid()).has_value()) << "a later line brought it back";
    EXPECT_FALSE(reader_sees_it_showing(launcher.pid()));

    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_TRUE(launcher.running());
}

using DesktopsTest = testing::TestWithParam<DesktopRow>;

// Every row starts a session bus of its own, for the screen reader and for the desktop.
TEST_P(DesktopsTest, ShowsIgnoresCloseHidesAndStaysHidden) {
    {
        SessionBus bus;
        ScreenReader reader;
        live_on(GetParam());
    }
    std::vector<std::string> left;
    EXPECT_TRUE(wait_until([&] { return (left = still_running()).empty(); }, 10s))
        << testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopsTest, testing::ValuesIn(desktop_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
