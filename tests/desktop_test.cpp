// The launcher as a desktop user gets it: installed from its package, quiet on the terminal in
// a desktop session, and following the display's scale and the GTK theme.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class DesktopTest : public testing::Test {
  protected:
    XServer x;

    // The mean brightness of the window's pixels, from 0 (black) to 1 (white).
    double brightness(Window window) {
        std::vector<unsigned long> pixels = window_pixels(x.display(), window);
        double sum = 0;
        for (unsigned long pixel : pixels) {
            sum += ((pixel >> 16 & 0xFF) + (pixel >> 8 & 0xFF) + (pixel & 0xFF)) / (3 * 255.0);
        }
        return pixels.empty() ? -1 : sum / pixels.size();
    }

    // The brightness of the launcher's window under a GTK theme; -1 if it never showed.
    double brightness_under(const std::string& theme) {
        ScriptDir dir("wait_for finish\n");
        Launcher launcher(dir, x.name(), {.env = {{"GTK_THEME", theme}}});
        Window window = wait_for_viewable_window(x.display(), launcher.pid());
        double measured = -1;
        // The window is black until GTK copies its first frame onto it, whole.
        EXPECT_TRUE(window != None &&
                    wait_until([&] { return (measured = brightness(window)) > 0; }, 10s));
        dir.touch("finish");
        return measured;
    }
};

TEST_F(DesktopTest, PackageInstallsAndRunsFromAScratchRoot) {
    fs::path package;
    for (const auto& entry : fs::directory_iterator(BUILD_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("launcher_") && name.ends_with("_amd64.deb")) {  // not its -dbgsym
            package = entry.path();
        }
    }
    if (package.empty()) {
        GTEST_SKIP() << "no package in " << BUILD_DIR << "; script/package builds it";
    }
    ScriptDir dir("echo installed\necho END_PIP_INSTALL\n");
    // Without the accessibility bus GTK warns at every start, so it comes along where it can.
    Child field({"sh", "-c", "dpkg-deb -f \"$0\" Recommends >recommends", package.string()}, {},
                dir.path());
    ASSERT_EQ(field.wait(), 0);
    EXPECT_EQ(read_file(dir.path() / "recommends"), "at-spi2-core\n");
    fs::path root = dir.path() / "root";
    Child unpack({"dpkg-deb", "-x", package.string(), root.string()}, {});
    ASSERT_EQ(unpack.wait(), 0);
    EXPECT_TRUE(fs::exists(root / "usr/share/man/man1/launcher.1.gz"));

    Launcher launcher(dir, x.name(), {.program = root / "usr/bin/launcher"});
    ASSERT_TRUE(launcher.wait_for_script_end(dir)) << launcher.errors();
    EXPECT_EQ(launcher.stop(),
              "Output: installed\nOutput: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n");
}

// In a desktop session, with a session bus and an accessibility bus that it starts, the
// launcher writes nothing to its stderr: no warning a user would take for an error.
TEST_F(DesktopTest, QuietStartInADesktopSession) {
    ScriptDir dir("echo START_PIP_INSTALL\nwait_for finish\n");
    Child session(
        {"dbus-run-session", "--", "sh", "-c", "echo $$ >pid; exec \"$0\" 2>errors", LAUNCHER_PATH},
        {{"DISPLAY", x.name()}, {"NO_AT_BRIDGE", ""}}, dir.path());
    std::string pid;
    ASSERT_TRUE(wait_until([&] {
        std::ifstream(dir.path() / "pid") >> pid;
        return !pid.empty();
    }));
    ASSERT_NE(wait_for_viewable_window(x.display(), std::stoi(pid)), None);
    std::this_thread::sleep_for(500ms);
    dir.touch("finish");
    ASSERT_TRUE(wait_until([&] { return dir.script_finished(); }));
    std::this_thread::sleep_for(200ms);
    kill(std::stoi(pid), SIGTERM);
    session.wait();
    EXPECT_EQ(read_file(dir.path() / "errors"), "");
}

TEST_F(DesktopTest, DoubleScaleDoublesTheWindow) {
    ScriptDir dir("wait_for finish\n");
    Launcher launcher(dir, x.name(), {.env = {{"GDK_SCALE", "2"}}});
    Window window = wait_for_viewable_window(x.display(), launcher.pid());
    ASSERT_NE(window, None);
    Size size = window_size(x.display(), window);
    EXPECT_EQ(size.width, 600);
    EXPECT_EQ(size.height, 200);
    dir.touch("finish");
}

TEST_F(DesktopTest, FollowsADarkTheme) {
    EXPECT_GT(brightness_under("Adwaita"), 0.7);
    EXPECT_LT(brightness_under("Adwaita:dark"), 0.4);
}

}  // namespace
