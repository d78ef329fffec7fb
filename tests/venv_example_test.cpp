// The venv example as its users start it: once, twice at a time, again later, without the wheels,
// and in a session that ends halfway.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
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

// pip takes seconds where a machine is busy; this is only what a hang is told by.
constexpr auto install_limit = 120s;

// The venv example in a directory of its own.
class VenvExample {
  public:
    VenvExample() {
        for (const char* file : {"run.sh", "app.py", "requirements.txt"}) {
            fs::copy_file(fs::path(EXAMPLES_DIR) / "venv" / file, dir_.path() / file);
        }
    }
    const ScriptDir& dir() const { return dir_; }
    fs::path path(const std::string& name) const { return dir_.path() / name; }

  private:
    ScriptDir dir_;
};

// Programs ahead of the system's on the PATH, each a bash script of the test's or a link.
class Shims {
  public:
    void add(const std::string& name, const std::string& script) const {
        fs::path program = dir_.path() / name;
        std::ofstream(program) << "#!/bin/bash\n" << script;
        fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    }
    void link(const std::string& name, const fs::path& target) const {
        fs::create_symlink(target, dir_.path() / name);
    }
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    std::map<std::string, std::string> env() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
    }

  private:
    TempDir dir_;
};

// A python3 that makes a venv, then makes `held` and holds the step until the test makes `go` in
// the working directory: a slow venv step that the test lets end when it likes. It gives up after
// a minute, so that nothing is left holding. It runs the python3 that is next on the PATH, as the
// example's starts without it do, so that they take its venv for their own.
struct HeldPython : Shims {
    HeldPython() {
        add("python3", std::string(wait_for_function) + R"(PATH=${PATH#*:} python3 "$@"
status=$?
[ "$1 $2" = "-m venv" ] || exit $status
: >held
wait_for go
exit $status
)");
    }
};

// A python3 whose environments lack importlib.metadata, as those of Python 3.6, the python3 of
// RHEL 7 and 8 and of Ubuntu 18.04, do. Only the application is refused it: pip needs it here.
struct PythonWithoutImportlibMetadata : Shims {
    PythonWithoutImportlibMetadata() {
        add("python3", R"(/usr/bin/python3 "$@" || exit
[ "$1 $2" = "-m venv" ] || exit 0
# A .pth line that starts with "import" runs as the environment's Python starts.
site_packages=$(echo "$3"/lib/python3*/site-packages)
echo "import python36" >"$site_packages/python36.pth"
cat >"$site_packages/python36.py" <<'PYTHON'
import sys


class Python36:
    def find_spec(self, name, path=None, target=None):
        frame = sys._getframe()
        while frame:
            if name == "importlib.metadata" and frame.f_code.co_filename.endswith("app.py"):
                raise ModuleNotFoundError("No module named 'importlib.metadata'", name=name)
            frame = frame.f_back
        return None


sys.meta_path.insert(0, Python36())
PYTHON
)");
    }
};

// What the example's application prints, the end marker among it, running with `wheel`.
std::string application_lines(const std::string& wheel) {
    return "Output: Application started, with wheel " + wheel +
           "\n"
           "Output: END_PIP_INSTALL\n"
           "Pip install completed. Closing loading window...\n"
           "Output: Working... step 1 of 3\n"
           "Output: Working... step 2 of 3\n"
           "Output: Working... step 3 of 3\n"
           "Output: Application finished\n";
}

// A start's install: pip's own lines after the start marker. Newer releases bring packaging along
// with wheel, and their pip ends its install's progress with a blank line. The first group is
// wheel's version, the second all that follows the install.
const std::regex install(R"(Output: START_PIP_INSTALL
Pip install started\.\.\.
Output: Creating a virtual environment in \.venv
Output: Looking in links: /usr/share/python-wheels
(?:Output: Processing /usr/share/python-wheels/.*
)+Output: Installing collected packages: (?:packaging, )?wheel
(?:Output: 
)?Output: Successfully installed (?:packaging-[0-9.]+ )?wheel-([0-9.]+)
([\s\S]*))");

// Whether `output` is all the launcher relays of a start that installs and runs the application;
// wheel's version, if it is.
std::optional<std::string> installed_and_ran(const std::string& output) {
    std::smatch match;
    if (std::regex_match(output, match, install) && match[2] == application_lines(match[1])) {
        return match[1];
    }
    return std::nullopt;
}

// The version of wheel that Debian ships, as the application reports it.
std::string shipped_wheel() {
    for (const auto& entry : fs::directory_iterator("/usr/share/python-wheels")) {
        std::smatch match;
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, std::regex(R"(wheel-([0-9.]+)-.*\.whl)"))) {
            return match[1];
        }
    }
    return "";
}

// Waits until the example has ended the launcher, and everything it wrote has been read.
void wait_until_ended(Launcher& launcher) {
    EXPECT_TRUE(wait_until([&] { return !launcher.running(); }, install_limit))
        << launcher.output();
    // Once it has ended, this only reads the rest of what it wrote.
    launcher.stop();
    EXPECT_EQ(launcher.wait(), 128 + SIGTERM);
}

// Runs the launcher on the example until the example ends it; all it relayed.
std::string run_example(XServer& x, const VenvExample& example, LaunchOptions options = {}) {
    Launcher launcher(example.dir(), x.name(), std::move(options));
    Window window = wait_for_viewable_window(x.display(), launcher.pid());
    EXPECT_NE(window, None) << launcher.errors();
    EXPECT_TRUE(launcher.wait_for_output("Output: Application started", install_limit))
        << launcher.output();
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
    wait_until_ended(launcher);
    return launcher.output();
}

class VenvExampleTest : public testing::Test {
  protected:
    XServer x;
    VenvExample example;
};

// The script makes a venv, installs into it with pip from Debian's wheels, and starts its
// application, which ends the install once it is up; the script ends the launcher when the
// application has ended. A later start finds everything in place: it reports no install, and
// only runs the application.
TEST_F(VenvExampleTest, InstallsWithPipAndRunsItsApplication) {
    std::string first = run_example(x, example);
    EXPECT_EQ(installed_and_ran(first), shipped_wheel()) << first;

    std::string again = run_example(x, example);
    EXPECT_EQ(again, application_lines(shipped_wheel()));
}

// A second start while the first installs waits for it with its window up, then finds the
// install finished and runs the application. pip runs once, and nothing reports a failure.
TEST_F(VenvExampleTest, SecondStartWaitsForTheFirstInstall) {
    SessionBus bus;
    NotificationService notifications;
    HeldPython held;
    Launcher first(example.dir(), x.name(), {.env = held.env()});
    ASSERT_TRUE(wait_until([&] { return example.dir().exists("held"); }, install_limit))
        << first.output();
    Launcher second(example.dir(), x.name());
    EXPECT_TRUE(second.wait_for_output("Output: Waiting for another start")) << second.output();
    EXPECT_NE(wait_for_viewable_window(x.display(), second.pid()), None);
    example.dir().touch("go");
    wait_until_ended(first);
    wait_until_ended(second);

    std::string installed = first.output();
    EXPECT_EQ(installed_and_ran(installed), shipped_wheel()) << installed;
    EXPECT_EQ(second.output(),
              "Output: Waiting for another start of the application to finish setting it up\n" +
                  application_lines(shipped_wheel()));
    std::optional<Notification> sent = notifications.wait_for_notification(1s);
    EXPECT_FALSE(sent.has_value()) << sent.value_or(Notification{}).body;
}

// While a start's application runs from the environment, a start that would have to make it
// anew, after an update of the requirements, leaves it alone and says why.
TEST_F(VenvExampleTest, LeavesAnEnvironmentInUseAlone) {
    run_example(x, example);
    std::ofstream(example.path("requirements.txt"), std::ios::app) << "# updated\n";
    // What a start holds while its application runs.
    Child running({"flock", "--shared", ".venv.lock", "sleep", "60"}, {}, example.dir().path());
    ASSERT_TRUE(wait_until([&] { return has_children(running.pid()); }));

    SessionBus bus;
    Launcher launcher(example.dir(), x.name());
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(),
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: The application is running already, from an environment that this start "
              "has to make anew. Close it, then start the application again.\n");
    EXPECT_TRUE(fs::exists(example.path(".venv/made-from.txt")));
}

// pip finds no wheels, as it finds no index without a network. The window still leaves, the
// user is told what failed and what to try on the console and on the desktop, the launcher
// ends, and the next start, with the wheels back, installs from the start.
TEST_F(VenvExampleTest, ReportsAFailedInstallAndStartsAfreshNextTime) {
    SessionBus bus;
    NotificationService notifications;
    fs::path no_wheels = example.path("no-wheels");
    fs::create_directory(no_wheels);
    std::string advice =
        "Setup failed while installing the requirements with pip. If you are "
        "offline, start the application again once you are online; what went "
        "wrong is in " +
        example.path("install.log").string() + ".";
    {
        Launcher launcher(example.dir(), x.name(), {.env = {{"WHEEL_DIR", no_wheels.string()}}});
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
        wait_until_ended(launcher);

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
        EXPECT_NE(read_file(example.path("install.log"))
                      .find("ERROR: No matching distribution found for wheel"),
                  std::string::npos);
    }
    std::string second = run_example(x, example);
    EXPECT_EQ(installed_and_ran(second), shipped_wheel()) << second;
}

// A step fails with nothing else amiss: an earlier start's environment cannot be removed, as a
// file that a `sudo` try left there makes it. The window leaves, the user is told on the console
// and on the desktop what to do, and the launcher ends.
TEST_F(VenvExampleTest, ReportsAStepThatFails) {
    run_example(x, example);
    std::ofstream(example.path("requirements.txt"), std::ios::app) << "# updated\n";
    Shims failing;
    failing.add("rm", "echo \"rm: cannot remove '.venv/lib': Permission denied\" >&2\nexit 1\n");
    SessionBus bus;
    NotificationService notifications;
    std::string advice = "Setup could not remove the environment that an earlier start left in " +
                         example.path(".venv").string() +
                         ". Remove that folder, then start the application again.";

    Launcher launcher(example.dir(), x.name(), {.env = failing.env()});
    std::optional<Notification> sent = notifications.wait_for_notification();
    ASSERT_TRUE(sent.has_value()) << launcher.output();
    EXPECT_EQ(sent.value_or(Notification{}).body, advice);
    notifications.answer_all();
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(),
              "Output: START_PIP_INSTALL\n"
              "Pip install started...\n"
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: " +
                  advice +
                  "\n"
                  "Error: rm: cannot remove '.venv/lib': Permission denied\n");
}

// The interpreter that the environment was made with goes away, as a distribution upgrade takes
// one Python and brings another. The requirements are as they were, but the next start makes the
// environment anew and runs the application.
TEST_F(VenvExampleTest, MakesTheEnvironmentAnewForAnotherPython) {
    Shims old_python;
    old_python.link("python3", "/usr/bin/python3");
    run_example(x, example, {.env = old_python.env()});
    fs::remove(old_python.path("python3"));

    std::string output = run_example(x, example);
    EXPECT_EQ(installed_and_ran(output), shipped_wheel()) << output;
}

// An application ships the launcher under a name of its own, longer than the 15 characters of a
// process's name: the example still ends it.
TEST_F(VenvExampleTest, EndsALauncherOfAnotherName) {
    TempDir app;
    fs::path renamed = app.path() / "my-application-launcher";
    fs::copy_file(LAUNCHER_PATH, renamed);
    std::string output = run_example(x, example, {.program = renamed});
    EXPECT_EQ(installed_and_ran(output), shipped_wheel()) << output;
}

// Python 3.6, the python3 of RHEL 7 and 8 and of Ubuntu 18.04, runs the application.
TEST_F(VenvExampleTest, RunsOnPython36) {
    PythonWithoutImportlibMetadata python36;
    std::string output = run_example(x, example, {.env = python36.env()});
    EXPECT_EQ(installed_and_ran(output), shipped_wheel()) << output;
}

// The session ends while the venv step runs: its display goes away. The launcher ends with it,
// the script and all it started end once that step is done, and the next start, on another
// display, makes the half-made environment anew and runs the application.
TEST(VenvExampleSessionTest, EndsWithTheSessionAndStartsAfreshNextTime) {
    VenvExample example;
    HeldPython held;
    {
        std::optional<XServer> session(std::in_place);
        Launcher launcher(example.dir(), session->name(), {.env = held.env()});
        ASSERT_NE(wait_for_viewable_window(session->display(), launcher.pid()), None);
        ASSERT_TRUE(wait_until([&] { return example.dir().exists("held"); }, install_limit))
            << launcher.output();
        session.reset();
        EXPECT_TRUE(wait_until([&] { return !launcher.running(); }));
        EXPECT_EQ(launcher.wait(), 1);
        example.dir().touch("go");
        std::vector<std::string> left;
        EXPECT_TRUE(wait_until([&] { return (left = still_running()).empty(); }, install_limit))
            << testing::PrintToString(left);
    }
    ASSERT_TRUE(fs::exists(example.path(".venv/bin/python")));
    EXPECT_FALSE(fs::exists(example.path(".venv/made-from.txt")));
    std::ofstream(example.path(".venv/half-made")).flush();

    XServer next;
    std::string output = run_example(next, example);
    EXPECT_EQ(installed_and_ran(output), shipped_wheel()) << output;
    EXPECT_FALSE(fs::exists(example.path(".venv/half-made")));
}

}  // namespace
