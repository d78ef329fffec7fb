// The launcher as a desktop user gets it: installed from its package, quiet on the terminal in
// a desktop session, following the display's scale and the GTK theme, and running a real setup
// script.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "harness.h"
#include "notifications.h"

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
    double light = 0;
    double dark = 0;
    for (auto [theme, result] : {std::pair{"Adwaita", &light}, std::pair{"Adwaita:dark", &dark}}) {
        ScriptDir dir("wait_for finish\n");
        Launcher launcher(dir, x.name(), {.env = {{"GTK_THEME", theme}}});
        Window window = wait_for_viewable_window(x.display(), launcher.pid());
        ASSERT_NE(window, None);
        std::this_thread::sleep_for(200ms);
        *result = brightness(window);
        dir.touch("finish");
    }
    EXPECT_GT(light, 0.7);
    EXPECT_LT(dark, 0.4);
}

}  // namespace

namespace {

// The venv example in a directory of its own.
void copy_venv_example(const ScriptDir& dir) {
    for (const char* file : {"run.sh", "app.py", "requirements.txt"}) {
        fs::copy_file(fs::path(EXAMPLES_DIR) / "venv" / file, dir.path() / file);
    }
}

// What the venv example's application prints, after the install.
const char* const application_lines = R"(Output: Application started, with wheel \1
Output: Working\.\.\. step 1 of 3
Output: Working\.\.\. step 2 of 3
Output: Working\.\.\. step 3 of 3
Output: Application finished
)";

// All the launcher relays of a first start of the venv example: pip's own lines between the
// markers, and the application. Newer releases bring packaging along with wheel, and their pip
// ends its install's progress with a blank line.
const std::regex installed_and_ran(std::string(R"(Output: START_PIP_INSTALL
Pip install started\.\.\.
Output: Creating a virtual environment in \.venv
Output: Looking in links: /usr/share/python-wheels
(?:Output: Processing /usr/share/python-wheels/.*
)+Output: Installing collected packages: (?:packaging, )?wheel
(?:Output: 
)?Output: Successfully installed (?:packaging-[0-9.]+ )?wheel-([0-9.]+)
Output: END_PIP_INSTALL
Pip install completed\. Closing loading window\.\.\.
)") + application_lines);

// Runs the launcher on the venv example until the example ends it; all it relayed.
std::string run_venv_example(XServer& x, const ScriptDir& dir) {
    Launcher launcher(dir, x.name());
    Window window = wait_for_viewable_window(x.display(), launcher.pid());
    EXPECT_NE(window, None) << launcher.errors();
    EXPECT_TRUE(launcher.wait_for_output("Output: Application started")) << launcher.output();
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
    EXPECT_TRUE(wait_until([&] { return !launcher.running(); }));
    EXPECT_EQ(launcher.wait(), 128 + SIGTERM);
    return launcher.output();
}

}  // namespace

// The example's script makes a venv, installs into it with pip from Debian's wheels, starts its
// application unbuffered once the window is hidden, and ends the launcher when it has ended. A
// later start finds the environment finished and starts the application at once.
TEST_F(DesktopTest, VenvExampleInstallsWithPipAndRunsItsApplication) {
    ScriptDir dir;
    copy_venv_example(dir);
    std::string first = run_venv_example(x, dir);
    std::smatch version;
    ASSERT_TRUE(std::regex_match(first, version, installed_and_ran)) << first;

    std::string again = run_venv_example(x, dir);
    std::regex reused(
        std::string("Output: START_PIP_INSTALL\nPip install started\\.\\.\\.\n"
                    "Output: END_PIP_INSTALL\n"
                    "Pip install completed\\. Closing loading window\\.\\.\\.\n") +
        std::regex_replace(application_lines, std::regex(R"(\\1)"), version[1].str()));
    EXPECT_TRUE(std::regex_match(again, reused)) << again;
}

// pip finds no wheels, as it finds no index without a network. The window still leaves, the
// user is told what failed and what to try on the console and on the desktop, the launcher
// ends, and the next start, with the wheels back, installs from the start.
TEST_F(DesktopTest, VenvExampleReportsAFailedInstallAndStartsAfreshNextTime) {
    SessionBus bus;
    NotificationService notifications;
    ScriptDir dir;
    copy_venv_example(dir);
    fs::path no_wheels = dir.path() / "no-wheels";
    fs::create_directory(no_wheels);
    std::string advice =
        "Setup failed while installing the requirements with pip. If you are "
        "offline, start the application again once you are online; what went "
        "wrong is in " +
        (dir.path() / "install.log").string() + ".";
    {
        Launcher launcher(dir, x.name(), {.env = {{"WHEEL_DIR", no_wheels.string()}}});
        Window window = wait_for_viewable_window(x.display(), launcher.pid());
        ASSERT_NE(window, None) << launcher.errors();
        std::optional<Notification> sent = notifications.wait_for_notification();
        ASSERT_TRUE(sent.has_value()) << launcher.output();
        Notification notification = sent.value_or(Notification{});
        EXPECT_EQ(notification.summary, "Setup failed");
        EXPECT_EQ(notification.body, advice);
        // The script waits for the notification's answer, so the window has left while the
        // launcher still runs.
        EXPECT_TRUE(
            wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
        EXPECT_TRUE(launcher.running());
        notifications.answer_all();
        ASSERT_TRUE(wait_until([&] { return !launcher.running(); }));
        EXPECT_EQ(launcher.wait(), 128 + SIGTERM);

        std::regex expected(
            "Output: START_PIP_INSTALL\nPip install started\\.\\.\\.\n"
            "Output: Creating a virtual environment in \\.venv\n"
            "Output: Looking in links: " +
            no_wheels.string() +
            "\n(?:Output: .*\n)*"
            "Output: ERROR: No matching distribution found for wheel\n"
            "Output: END_PIP_INSTALL\n"
            "Pip install completed\\. Closing loading window\\.\\.\\.\n"
            "Output: Setup failed while installing the requirements with pip\\. "
            "[^\n]*\n");
        std::string output = launcher.output();
        EXPECT_TRUE(std::regex_match(output, expected)) << output;
        EXPECT_NE(output.find("Output: " + advice + "\n"), std::string::npos) << output;
        EXPECT_NE(read_file(dir.path() / "install.log")
                      .find("ERROR: No matching distribution found for wheel"),
                  std::string::npos);
    }
    std::string second = run_venv_example(x, dir);
    EXPECT_TRUE(std::regex_match(second, installed_and_ran)) << second;
}
