#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LauncherTest : public testing::Test {
  protected:
    XServer x;

    Window wait_for_window(Launcher& launcher) {
        Window window = wait_for_viewable_window(x.display(), launcher.pid());
        EXPECT_NE(window, None) << launcher.errors();
        return window;
    }

    bool wait_for_state(Window window, MapState state) {
        return wait_until([&] { return map_state(x.display(), window) == state; });
    }
};

TEST_F(LauncherTest, RelaysEveryLineAndReportsMarkersAndErrorsByteForByte) {
    ScriptDir dir(R"(
echo 'WARNING: written early' >&2
echo 'Collecting requests'
echo
echo '  START_PIP_INSTALL  '
printf 'progress 10%%\rprogress 100%%\r\n'
printf 'crlf line\r\n'
echo 'START_PIP_INSTALL and END_PIP_INSTALL'
echo 'end_pip_install'
echo 'xxEND_PIP_INSTALLyy'
echo 'END_PIP_INSTALL'
echo 'START_PIP_INSTALL'
printf '\t tabbed \t\n'
printf '\xc2\xa0caf\xc3\xa9 \xe2\x9c\x93\xe3\x80\x80\n'
printf 'second error\r\nthird\r' >&2
printf 'last line without ending'
exit 3
)");
    Launcher launcher(dir, x.name());
    ASSERT_TRUE(launcher.wait_for_script_end(dir)) << launcher.errors();
    EXPECT_EQ(launcher.stop(),
              "Output: Collecting requests\n"
              "Output: \n"
              "Output: START_PIP_INSTALL\n"
              "Pip install started...\n"
              "Output: progress 10%\n"
              "Output: progress 100%\n"
              "Output: crlf line\n"
              "Output: START_PIP_INSTALL and END_PIP_INSTALL\n"
              "Pip install started...\n"
              "Output: end_pip_install\n"
              "Output: xxEND_PIP_INSTALLyy\n"
              "Pip install completed. Closing loading window...\n"
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: START_PIP_INSTALL\n"
              "Pip install started...\n"
              "Output: tabbed\n"
              "Output: caf\xc3\xa9 \xe2\x9c\x93\n"
              "Output: last line without ending\n"
              "Error: WARNING: written early\nsecond error\nthird\n");
}

// The window is shown while the script installs, leaves the screen on the end marker while
// the script still runs, and never comes back; it is hidden, not destroyed.
TEST_F(LauncherTest, WindowIsShownThenHiddenOnTheEndMarker) {
    ScriptDir dir(end_marker_then_more);
    Launcher launcher(dir, x.name());
    Window window = wait_for_window(launcher);
    ASSERT_NE(window, None);
    EXPECT_EQ(window_title(x.display(), window), "Please Wait");
    Size size = window_size(x.display(), window);
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 100);
    ASSERT_TRUE(launcher.wait_for_output("Pip install started...\n"));
    EXPECT_EQ(map_state(x.display(), window), MapState::viewable);
    // The bar's block moves.
    std::vector<unsigned long> before = window_pixels(x.display(), window);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(wait_until([&] { return window_pixels(x.display(), window) != before; }, 2s));

    dir.touch("go");
    EXPECT_TRUE(wait_for_state(window, MapState::unmapped));
    EXPECT_FALSE(dir.script_finished());
    // Written before the window left, though our reader may not have them yet.
    EXPECT_TRUE(launcher.wait_for_output("Closing loading window...\n"));
    EXPECT_EQ(launcher.output(),
              "Output: START_PIP_INSTALL\nPip install started...\nOutput: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n");

    dir.touch("again");
    ASSERT_TRUE(
        launcher.wait_for_output("Pip install started...\nOutput: END_PIP_INSTALL\n"
                                 "Pip install completed. Closing loading window...\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(map_state(x.display(), window), MapState::unmapped);

    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_EQ(map_state(x.display(), window), MapState::unmapped);
}

// The end marker can arrive before the event loop has started; the hide must not be lost.
TEST_F(LauncherTest, EndMarkerAtOnceStillHidesTheWindow) {
    ScriptDir dir("echo END_PIP_INSTALL\nwait_for finish\n");
    Launcher launcher(dir, x.name());
    Window window = None;
    ASSERT_TRUE(wait_until([&] {
        window = find_window(x.display(), launcher.pid());
        return window != None && map_state(x.display(), window) == MapState::unmapped &&
               !launcher.output().empty();
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(map_state(x.display(), window), MapState::unmapped);
    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_EQ(launcher.stop(),
              "Output: END_PIP_INSTALL\nPip install completed. Closing loading window...\n");
}

// Without the end marker the window stays, bar moving, after the script has ended.
TEST_F(LauncherTest, CloseRequestIsIgnored) {
    ScriptDir dir("wait_for finish\n");
    Launcher launcher(dir, x.name());
    Window window = wait_for_window(launcher);
    ASSERT_NE(window, None);
    send_close_request(x.display(), window);
    send_close_request(x.display(), window);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(map_state(x.display(), window), MapState::viewable);

    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(launcher.running());
    EXPECT_EQ(map_state(x.display(), window), MapState::viewable);
    EXPECT_EQ(launcher.stop(), "");
}

// Megabytes on the error stream while the output goes on: nothing blocks, and the error text
// comes once, whole, after the output has ended.
TEST_F(LauncherTest, LargeErrorStreamAlongsideOutput) {
    ScriptDir dir(R"(
for i in $(seq 1 50); do
  echo "line $i"
  head -c 100000 /dev/zero | tr '\0' e >&2
done
echo END_PIP_INSTALL
)");
    Launcher launcher(dir, x.name());
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    std::string expected;
    for (int i = 1; i <= 50; ++i) {
        expected += "Output: line " + std::to_string(i) + "\n";
    }
    expected += "Output: END_PIP_INSTALL\nPip install completed. Closing loading window...\n";
    expected += "Error: " + std::string(5'000'000, 'e') + "\n";
    EXPECT_EQ(launcher.stop(), expected);
}

TEST_F(LauncherTest, ArgumentsChangeNothing) {
    ScriptDir dir("echo hello\n");
    Launcher launcher(dir, x.name(), {.arguments = {"--display=:99", "--help", "run.sh"}});
    ASSERT_NE(wait_for_window(launcher), None);
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_EQ(launcher.stop(), "Output: hello\n");
}

// The environment passes unchanged but for the startup notification's id, which GTK takes for
// the launcher's own window.
TEST_F(LauncherTest, ScriptGetsTheLaunchersDirectoryEnvironmentAndInput) {
    ScriptDir dir(
        "pwd\necho \"$PASSED_ON\"\nreadlink /proc/self/fd/0\n"
        "echo \"${DESKTOP_STARTUP_ID-taken} $XDG_ACTIVATION_TOKEN\"\n");
    Launcher launcher(dir, x.name(),
                      {.env = {{"PASSED_ON", "a  $b 'c'"},
                               {"DESKTOP_STARTUP_ID", "launcher-1_TIME0"},
                               {"XDG_ACTIVATION_TOKEN", "token"}}});
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_EQ(launcher.stop(), "Output: " + dir.path().string() +
                                   "\nOutput: a  $b 'c'\nOutput: /dev/null\nOutput: taken token\n");
}

// The environment a process was started with, from /proc: "NAME=value" each.
std::set<std::string> started_environment(const fs::path& environ) {
    std::set<std::string> variables;
    std::string all = read_file(environ);
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1) {
        variables.insert(all.substr(start, end - start));
    }
    return variables;
}

// The script gets the launcher's environment, all of it and nothing more, but for the startup
// notification's id: whatever keeps GTK from probing OpenGL stays with the launcher, and a
// GDK_GL that the user set reaches the script as it was set, "disable" as much as any.
TEST_F(LauncherTest, ScriptGetsTheWholeEnvironmentAndNoMore) {
    for (std::string user_gl : {"", "disable"}) {
        SCOPED_TRACE("GDK_GL=" + user_gl);
        ScriptDir dir("cat /proc/$$/environ >environ\n");
        Launcher launcher(
            dir, x.name(),
            {.env = {{"GDK_GL", user_gl}, {"DESKTOP_STARTUP_ID", "launcher-1_TIME0"}}});
        ASSERT_TRUE(launcher.wait_for_script_end(dir));
        std::set<std::string> expected =
            started_environment(fs::path("/proc") / std::to_string(launcher.pid()) / "environ");
        EXPECT_EQ(expected.erase("DESKTOP_STARTUP_ID=launcher-1_TIME0"), 1u);
        EXPECT_EQ(started_environment(dir.path() / "environ"), expected);
        launcher.stop();
    }
}

// The first GTK program on an X server probes OpenGL and keeps its driver loaded; the launcher,
// which draws with cairo, is often that first one, and loads no GL library.
TEST_F(LauncherTest, LoadsNoGlLibraryOnANewServer) {
    ScriptDir dir("wait_for finish\n");
    Launcher launcher(dir, x.name());
    wait_for_window(launcher);
    EXPECT_EQ(mapped_gl_libraries(launcher.pid()), std::vector<std::string>{});
    dir.touch("finish");
}

// A broken GL driver changes nothing, as the launcher loads none: the window comes, the script
// runs, and nothing is said of GL. The driver is the tests' own, which libglvnd is told to load
// and which says on stderr that it was; so that the check cannot pass because it is never
// loaded, GTK's own plain window, first on a server of its own, loads it.
TEST_F(LauncherTest, StartsWhereTheGlDriverIsBroken) {
    std::map<std::string, std::string> broken_driver = {{"__GLX_VENDOR_LIBRARY_NAME", "broken"},
                                                        {"LD_LIBRARY_PATH", GL_VENDOR_DIR}};
    const std::string loaded = "broken GL driver loaded\n";
    {
        XServer fresh;
        ScriptDir plain_dir;
        Launcher plain(plain_dir, fresh.name(), {.env = broken_driver, .program = GTKPLAIN_PATH});
        ASSERT_NE(wait_for_viewable_window(fresh.display(), plain.pid()), None) << plain.errors();
        ASSERT_NE(plain.errors().find(loaded), std::string::npos) << plain.errors();
    }
    ScriptDir dir("wait_for finish\n");
    Launcher launcher(dir, x.name(), {.env = broken_driver});
    wait_for_window(launcher);
    dir.touch("finish");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_EQ(launcher.errors(), "");
}

// The script starts as a shell would start it: no inherited pipe ends or X connection, no
// blocked signals, SIGPIPE at its default (so `yes | head -n 1` just ends).
TEST_F(LauncherTest, ScriptStartsWithCleanDescriptorsAndSignals) {
    ScriptDir dir(R"(
echo $$ > pid
wait_for go
grep -E '^Sig(Blk|Ign)' /proc/self/status
yes | head -n 1
)");
    Launcher launcher(dir, x.name());
    ASSERT_TRUE(wait_until([&] { return dir.exists("pid"); }));
    std::string pid;
    ASSERT_TRUE(wait_until([&] {
        std::ifstream(dir.path() / "pid") >> pid;
        return !pid.empty();
    }));
    fs::path proc = fs::path("/proc") / pid;
    std::set<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        descriptors.insert(entry.path().filename());
    }
    // bash itself holds the script it reads on 255.
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "255"}));
    EXPECT_EQ(fs::read_symlink(proc / "fd" / "255"), dir.path() / "run.sh");
    dir.touch("go");
    ASSERT_TRUE(launcher.wait_for_script_end(dir));
    EXPECT_EQ(launcher.stop(),
              "Output: SigBlk:\t0000000000000000\nOutput: SigIgn:\t0000000000000000\n"
              "Output: y\n");
}

// The launcher lives as long as the application that the script hands over to, so what a long
// line took is given back once the line is relayed: one of 50 MB, as a one-line dump of an
// install step is, leaves the launcher as large as it was before.
TEST_F(LauncherTest, GivesBackWhatALongLineTook) {
    if (!memory_measurable) {
        GTEST_SKIP() << "the sanitizer holds freed memory back";
    }
    ScriptDir dir(R"(
echo before
wait_for go
head -c 50000000 /dev/zero | tr '\0' x
echo
wait_for relayed
echo after
wait_for finish
)");
    Launcher launcher(dir, x.name(), {.digest_output = true});
    wait_for_window(launcher);
    ASSERT_TRUE(wait_until([&] { return launcher.output_digest().lines == 1; }));
    long before_kib = launcher.resident_memory_kib();
    dir.touch("go");
    ASSERT_TRUE(wait_until([&] { return launcher.output_digest().lines == 2; }, 60s));
    // We may read the long line before the write of it has returned in the launcher; the worker
    // relays the next line only once it has given the room back.
    dir.touch("relayed");
    ASSERT_TRUE(wait_until([&] { return launcher.output_digest().lines == 3; }));
    EXPECT_LE(launcher.resident_memory_kib() - before_kib, 10 * 1024)
        << "before the line: " << before_kib << " KiB";
    dir.touch("finish");
}

TEST(NoDisplay, FailsAtOnceWithoutRunningTheScript) {
    ScriptDir dir("touch ran\n");
    Launcher launcher(dir, "", {.env = {{"DISPLAY", ""}}});
    ASSERT_TRUE(wait_until([&] { return !launcher.running(); }, 10s));
    EXPECT_NE(launcher.wait(), 0);
    EXPECT_EQ(launcher.stop(), "");
    EXPECT_NE(launcher.errors().find("cannot open display"), std::string::npos)
        << launcher.errors();
    EXPECT_FALSE(dir.exists("ran"));
}

}  // namespace
