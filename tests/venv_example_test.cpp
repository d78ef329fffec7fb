// The venv example as its users start it: once, twice at a time, again later, without the wheels,
// in a session that ends halfway, from a folder they may only read, and two users at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "harness.h"
#include "notifications.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// pip takes seconds where a machine is busy; this is only what a hang is told by.
constexpr auto install_limit = 120s;

// The venv example in a folder of its own, as where it is installed for all users: one that the
// users who start it may only read.
class VenvExample {
  public:
    VenvExample() {
        for (const char* file : {"run.sh", "app.py", "requirements.txt"}) {
            fs::copy_file(fs::path(EXAMPLES_DIR) / "venv" / file, dir_.path() / file);
        }
        fs::permissions(dir_.path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    }
    const ScriptDir& dir() const { return dir_; }
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    // Sets one of the settings at the top of run.sh, as its author does.
    void set(const std::string& setting, const std::string& value) const {
        std::string script = read_file(path("run.sh"));
        std::smatch line;
        ASSERT_TRUE(std::regex_search(script, line, std::regex("\\n" + setting + "=.*\\n")));
        std::ofstream(path("run.sh")) << line.prefix() << "\n"
                                      << setting << "=" << value << "\n"
                                      << line.suffix();
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
    }

  private:
    ScriptDir dir_;
};

// Everything under `dir`, as paths relative to it.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.insert(fs::relative(entry.path(), dir).string());
    }
    return files;
}

// A home of the test's own, with no XDG variable set, so that the example keeps its folders
// where it keeps them for a new account.
class Home {
  public:
    const fs::path& path() const { return dir_.path(); }
    fs::path data() const { return path() / ".local/share/venv-example"; }
    fs::path state() const { return path() / ".local/state/venv-example"; }
    fs::path venv() const { return data() / "venv"; }
    // `options`, started with this home.
    LaunchOptions launch(LaunchOptions options = {}) const {
        options.env.insert({{"HOME", path().string()},
                            {"XDG_DATA_HOME", ""},
                            {"XDG_STATE_HOME", ""},
                            {"XDG_CONFIG_HOME", ""},
                            {"XDG_CACHE_HOME", ""}});
        return options;
    }

  private:
    TempDir dir_;
};

// Someone other than root, who the tests run as: a uid that no account has, and a home of their
// own, which goes with the test, as their processes do. Their programs get the environment of a
// desktop's, with their own session bus, which is none here.
class User {
  public:
    explicit User(bool home_writable = true) : uid_(unused_uid()) {
        if (home_writable) {
            EXPECT_EQ(chown(home_.path().c_str(), uid_, uid_), 0);
        } else {
            fs::permissions(home_.path(),
                            fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec,
                            fs::perm_options::add);
        }
    }
    LaunchOptions launch(LaunchOptions options = {}) const {
        std::string id = std::to_string(uid_);
        // setpriv keeps the death signal that the harness set, which a change of user clears.
        options.wrapper = {"setpriv",        "--reuid",     id,     "--regid", id,
                           "--clear-groups", "--pdeathsig", "keep", "--"};
        options.env.insert(
            {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"USER", ""},
             {"LOGNAME", ""},
             {"XDG_RUNTIME_DIR", ""},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "bus").string()}});
        return home_.launch(std::move(options));
    }
    const Home& home() const { return home_; }

  private:
    static bool has_account(uid_t uid) {
        passwd entry{};
        passwd* found = nullptr;
        std::array<char, 16384> strings{};
        return getpwuid_r(uid, &entry, strings.data(), strings.size(), &found) == 0 &&
               found != nullptr;
    }
    // One of its own for each user of a test; test processes that run at once start apart.
    static uid_t unused_uid() {
        static uid_t next = 100000 + getpid() % 100000 * 10;
        while (has_account(next)) {
            ++next;
        }
        return next++;
    }

    Home home_;
    uid_t uid_;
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

// `text`, matched as it is in a regular expression.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A start's install into the environment `venv`: pip's own lines after the start marker. Newer
// releases bring packaging along with wheel, and their pip ends its install's progress with a
// blank line. The first group is wheel's version, the second all that follows the install.
std::regex install(const fs::path& venv) {
    return std::regex(R"(Output: START_PIP_INSTALL
Pip install started\.\.\.
Output: Creating a virtual environment in )" +
                      literal(venv.string()) + R"(
Output: Looking in links: /usr/share/python-wheels
(?:Output: Processing /usr/share/python-wheels/.*
)+Output: Installing collected packages: (?:packaging, )?wheel
(?:Output: 
)?Output: Successfully installed (?:packaging-[0-9.]+ )?wheel-([0-9.]+)
([\s\S]*))");
}

// Whether `output` is all the launcher relays of a start that installs into `venv` and runs the
// application; wheel's version, if it is.
std::optional<std::string> installed_and_ran(const std::string& output, const fs::path& venv) {
    std::smatch match;
    if (std::regex_match(output, match, install(venv)) && match[2] == application_lines(match[1])) {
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

// The folder of the environment's packages.
fs::path site_packages(const fs::path& venv) {
    for (const auto& entry : fs::directory_iterator(venv / "lib")) {
        if (fs::exists(entry.path() / "site-packages")) {
            return entry.path() / "site-packages";
        }
    }
    return {};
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
std::string run_example(XServer& x, const VenvExample& example, LaunchOptions options) {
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
    Home home;
};

// The script makes a venv in the user's home, installs into it with pip from Debian's wheels,
// and starts its application, which ends the install once it is up; the script ends the
// launcher when the application has ended. A later start finds everything in place: it reports
// no install, and only runs the application. Nothing is written in the application's folder.
TEST_F(VenvExampleTest, InstallsWithPipAndRunsItsApplication) {
    std::set<std::string> files = files_in(example.dir().path());
    std::string first = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(first, home.venv()), shipped_wheel()) << first;

    std::string again = run_example(x, example, home.launch());
    EXPECT_EQ(again, application_lines(shipped_wheel()));
    files.insert(".launcher-stderr");  // the harness's
    EXPECT_EQ(files_in(example.dir().path()), files);
    EXPECT_TRUE(fs::exists(home.state() / "install.log"));
    EXPECT_TRUE(fs::exists(home.state() / "app.log"));
}

// The folders are those that XDG_DATA_HOME and XDG_STATE_HOME name, where they name absolute
// paths; a relative one is ignored.
TEST_F(VenvExampleTest, KeepsItsFoldersWhereTheXdgVariablesSay) {
    fs::path data = home.path() / "data";
    std::string output = run_example(x, example,
                                     {.env = {{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", data.string()},
                                              {"XDG_STATE_HOME", "relative/state"}}});
    EXPECT_EQ(installed_and_ran(output, data / "venv-example/venv"), shipped_wheel()) << output;
    EXPECT_TRUE(fs::exists(home.state() / "install.log"));
}

// A user who is not root starts it from a folder that only root may write, where applications
// are installed for all users. Everything it sets up is in the user's home.
TEST_F(VenvExampleTest, RunsForAUserWhoMayOnlyReadItsFolder) {
    User user;
    std::string first = run_example(x, example, user.launch());
    EXPECT_EQ(installed_and_ran(first, user.home().venv()), shipped_wheel()) << first;
    std::string again = run_example(x, example, user.launch());
    EXPECT_EQ(again, application_lines(shipped_wheel()));
}

// Two users start it at once: each makes an environment of their own, and neither waits.
TEST_F(VenvExampleTest, TwoUsersStartItAtOnce) {
    User one;
    User other;
    Launcher first(example.dir(), x.name(), one.launch());
    Launcher second(example.dir(), x.name(), other.launch());
    wait_until_ended(first);
    wait_until_ended(second);
    EXPECT_EQ(installed_and_ran(first.output(), one.home().venv()), shipped_wheel())
        << first.output();
    EXPECT_EQ(installed_and_ran(second.output(), other.home().venv()), shipped_wheel())
        << second.output();
}

// A home that the user cannot write, as a kiosk's or a full one is: the user is told where.
TEST_F(VenvExampleTest, TellsAUserWhoseHomeCannotBeWritten) {
    User user(false);
    Launcher launcher(example.dir(), x.name(), user.launch());
    wait_until_ended(launcher);
    std::string told = "Setup cannot write in " + user.home().data().string() + " or in " +
                       user.home().state().string() +
                       ", the folders in your home where the application keeps what it sets up "
                       "for you.";
    std::string output = launcher.output();
    EXPECT_TRUE(std::regex_match(
        output, std::regex("Output: END_PIP_INSTALL\n"
                           "Pip install completed\\. Closing loading window\\.\\.\\.\n"
                           "Output: " +
                           literal(told) +
                           "\n"
                           "Error: mkdir: cannot create directory .*: Permission denied\n")))
        << output;
}

// A second start while the first installs waits for it with its window up, then finds the
// install finished and runs the application. pip runs once, and nothing reports a failure.
TEST_F(VenvExampleTest, SecondStartWaitsForTheFirstInstall) {
    SessionBus bus;
    NotificationService notifications;
    HeldPython held;
    Launcher first(example.dir(), x.name(), home.launch({.env = held.env()}));
    ASSERT_TRUE(wait_until([&] { return example.dir().exists("held"); }, install_limit))
        << first.output();
    Launcher second(example.dir(), x.name(), home.launch());
    EXPECT_TRUE(second.wait_for_output("Output: Waiting for another start")) << second.output();
    EXPECT_NE(wait_for_viewable_window(x.display(), second.pid()), None);
    example.dir().touch("go");
    wait_until_ended(first);
    wait_until_ended(second);

    std::string installed = first.output();
    EXPECT_EQ(installed_and_ran(installed, home.venv()), shipped_wheel()) << installed;
    EXPECT_EQ(second.output(),
              "Output: Waiting for another start of the application to finish setting it up\n" +
                  application_lines(shipped_wheel()));
    std::optional<Notification> sent = notifications.wait_for_notification(1s);
    EXPECT_FALSE(sent.has_value()) << sent.value_or(Notification{}).body;
}

// The first start's install does not end, as one that hangs, or a lock that a crashed machine
// left on NFS, does not: a second start gives up waiting at its author's limit, says so, and
// leaves with its launcher. The first goes on.
TEST_F(VenvExampleTest, GivesUpWaitingForAnInstallThatDoesNotEnd) {
    example.set("install_wait_limit", "2");
    SessionBus bus;
    NotificationService notifications;
    HeldPython held;
    Launcher first(example.dir(), x.name(), home.launch({.env = held.env()}));
    ASSERT_TRUE(wait_until([&] { return example.dir().exists("held"); }, install_limit))
        << first.output();
    Launcher second(example.dir(), x.name(), home.launch());
    Window window = wait_for_viewable_window(x.display(), second.pid());
    ASSERT_NE(window, None) << second.errors();
    std::string gave_up =
        "Another start of the application is still setting it up, and this one has stopped "
        "waiting for it. Let that one finish, or end it, then start the application again.";
    std::optional<Notification> sent = notifications.wait_for_notification();
    ASSERT_TRUE(sent.has_value()) << second.output();
    EXPECT_EQ(sent.value_or(Notification{}).body, gave_up);
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
    notifications.answer_all();
    wait_until_ended(second);
    EXPECT_EQ(second.output(),
              "Output: Waiting for another start of the application to finish setting it up\n"
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: " +
                  gave_up + "\n");

    example.dir().touch("go");
    wait_until_ended(first);
    EXPECT_EQ(installed_and_ran(first.output(), home.venv()), shipped_wheel()) << first.output();
}

// While a start's application runs from the environment, a start that would have to make it
// anew, after an update of the requirements, leaves it alone and says why.
TEST_F(VenvExampleTest, LeavesAnEnvironmentInUseAlone) {
    run_example(x, example, home.launch());
    std::ofstream(example.path("requirements.txt"), std::ios::app) << "# updated\n";
    // What a start holds while its application runs.
    Child running({"flock", "--shared", home.data() / "venv.lock", "sleep", "60"}, {});
    ASSERT_TRUE(wait_until([&] { return has_children(running.pid()); }));

    SessionBus bus;
    Launcher launcher(example.dir(), x.name(), home.launch());
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(),
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: The application is running already, from an environment that this start "
              "has to make anew. Close it, then start the application again.\n");
    EXPECT_TRUE(fs::exists(home.venv() / "made-from.txt"));
}

// The application has ended, but a program that it started, as a browser that it opened, holds
// its output, so the launcher has not reaped the script. Nothing holds the environment then: a
// start that must make it anew does.
TEST_F(VenvExampleTest, MakesTheEnvironmentAnewWhileAProgramOfTheApplicationLivesOn) {
    std::string application = read_file(example.path("app.py"));
    example.write("app.py",
                  application + "import subprocess\nsubprocess.Popen(['sleep', '300'])\n");
    Launcher first(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(first.wait_for_output("Output: Application finished", install_limit))
        << first.output();
    ASSERT_TRUE(wait_until([&] {
        std::vector<pid_t> scripts = children_of(first.pid());
        return !scripts.empty() && std::all_of(scripts.begin(), scripts.end(), is_zombie);
    }));

    example.write("app.py", application);
    std::ofstream(example.path("requirements.txt"), std::ios::app) << "# updated\n";
    std::string output = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
}

// The launcher dies while the watcher waits for the script, as one does when its session ends,
// and another launcher gets its pid: the watcher leaves that one alone. In a pid namespace of
// the test's own, whose first process decides who gets which pid; it prints whether the other
// launcher was spared.
TEST_F(VenvExampleTest, LeavesALauncherThatTookTheEndedOnesPidAlone) {
    std::string application = read_file(example.path("app.py"));
    example.write("app.py",
                  application + "import subprocess\nsubprocess.Popen(['sleep', '300'])\n");
    ScriptDir other("exec sleep 300\n");
    const char* pid_one = R"sh(
# Its own /proc, kept from the rest of the machine's mounts. Not unshare's --mount-proc, which
# fails in a chroot, whose / is no mount point.
mount --make-rprivate /proc && mount -t proc proc /proc || exit
within() {
    local limit=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < limit)) || { echo "gave up waiting for: $*" >&2; exit 1; }
        sleep 0.01
    done
}
field() {
    local stat field=$2
    read -r stat 2>/dev/null <"/proc/$1/stat" && set -- ${stat##*) } && echo "${!field}"
}
children() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(field "${p#/proc/}" 2)" != "$1" ] || echo "${p#/proc/}"
    done
}
ended() { [ "$(field "$(children "$launcher")" 1)" = Z ]; }
gone() { [ ! -e "/proc/$1" ]; }
"$1" >/dev/null &
launcher=$!
within 120 ended
script=$(children "$launcher")
# The watcher, which came to this process when the script ended.
for process in $(children 1); do
    [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$process/cmdline")" != "bash ./run.sh " ] ||
        watcher=$process
done
kill -STOP "$watcher"
kill -KILL "$launcher"
wait "$launcher" 2>/dev/null
within 10 gone "$script"
echo $((launcher - 1)) >/proc/sys/kernel/ns_last_pid
(cd "$2" && exec "$1" >/dev/null) &
[ $! = "$launcher" ] || { echo "the pid went to another process" >&2; exit 1; }
kill -CONT "$watcher"
within 10 gone "$watcher"
if kill -0 "$launcher" 2>/dev/null; then echo spared; else echo ended; fi
)sh";
    std::map<std::string, std::string> env = home.launch().env;
    env.insert({{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}, {"NO_AT_BRIDGE", "1"}});
    Pipe verdict;
    Child namespace_({"unshare", "--pid", "--fork", "--mount", "--propagation", "unchanged", "bash",
                      "-c", pid_one, "pid-one", LAUNCHER_PATH, other.path()},
                     env, example.dir().path(), {.out = verdict.write});
    EXPECT_EQ(verdict.first_line("the namespace's first process"), "spared");
}

// A front-end of the application's own, which has loaded GTK, runs the script with its output
// on a pipe: the script does not take it for the launcher, and does not end it.
TEST_F(VenvExampleTest, LeavesAGtkProgramThatRunsItAlone) {
    fs::path relayed = home.path() / "relayed";
    fs::path go = home.path() / "go";
    Child front_end({"python3", "-c", R"(
import ctypes, os, subprocess, sys, time
ctypes.CDLL("libgtk-3.so.0")
script = subprocess.run(["bash", "run.sh"], stdout=subprocess.PIPE)
with open(sys.argv[1], "wb") as relayed:
    relayed.write(script.stdout)
# It goes on, as a front-end does, until the test has seen whether anything ends it.
for _ in range(6000):
    if os.path.exists(sys.argv[2]):
        sys.exit(script.returncode)
    time.sleep(0.01)
sys.exit(1)
)",
                     relayed, go},
                    home.launch().env, example.dir().path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(relayed); }, install_limit));
    // Whatever the script left running has ended, a watcher of the launcher's among it.
    EXPECT_TRUE(wait_until([&] {
        std::vector<std::string> running = still_running();
        return std::none_of(running.begin(), running.end(), [](const std::string& process) {
            return process.ends_with(" bash") || process.ends_with(" sleep");
        });
    }));
    EXPECT_TRUE(front_end.running());
    std::ofstream(go).flush();
    EXPECT_TRUE(wait_until([&] { return !front_end.running(); }));
    EXPECT_EQ(front_end.wait(), 0);
    EXPECT_NE(read_file(relayed).find("Application finished\n"), std::string::npos)
        << read_file(relayed);
}

// The requirements name further files as pip reads them: each is followed, and what it holds is
// in the stamp; a file named by a URL is not, and the stamp says so.
struct Requirements {
    std::string name;
    std::string text;                                // requirements.txt; {url} is the server's
    std::map<std::string, std::string> beside = {};  // files beside it
    std::string served = {};                         // what the server serves as /requirements.txt
    std::string in_stamp;
};

void PrintTo(const Requirements& requirements, std::ostream* out) {
    *out << requirements.name;
}

class RequirementsTest : public VenvExampleTest,
                         public testing::WithParamInterface<Requirements> {};

// A web server on the loopback, serving a folder of its own.
class WebServer {
  public:
    WebServer()
        : server_({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                   root_.path(), "0"},
                  {}, ".", {.out = started_.write, .err = discarded}) {
        // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
        std::smatch port;
        std::string line = started_.first_line("http.server");
        if (std::regex_search(line, port, std::regex("port ([0-9]+)"))) {
            url_ = "http://127.0.0.1:" + port[1].str();
        }
    }
    const fs::path& root() const { return root_.path(); }
    const std::string& url() const { return url_; }

  private:
    TempDir root_;
    Pipe started_;
    Child server_;
    std::string url_;
};

std::string with_url(const std::string& text, const std::string& url) {
    return std::regex_replace(text, std::regex(R"(\{url\})"), url);
}

TEST_P(RequirementsTest, FollowsTheFilesThatTheyName) {
    const Requirements& requirements = GetParam();
    WebServer server;
    std::ofstream(server.root() / "requirements.txt") << requirements.served;
    example.write("requirements.txt", with_url(requirements.text, server.url()));
    for (const auto& [name, text] : requirements.beside) {
        fs::create_directories(example.path(name).parent_path());
        example.write(name, text);
    }
    std::string output = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
    std::string stamp = read_file(home.venv() / "made-from.txt");
    EXPECT_NE(stamp.find(with_url(requirements.in_stamp, server.url())), std::string::npos)
        << stamp;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequirementsTest,
    testing::Values(Requirements{.name = "quoted",
                                 .text = "-r \"sub dir/wheel.txt\"\n",
                                 .beside = {{"sub dir/wheel.txt", "wheel  # from sub dir\n"}},
                                 .in_stamp = "== sub dir/wheel.txt\nwheel  # from sub dir\n"},
                    Requirements{.name = "long_option_with_equals",
                                 .text = "--requirement=sub/wheel.txt\n",
                                 .beside = {{"sub/wheel.txt", "wheel  # from sub\n"}},
                                 .in_stamp = "== sub/wheel.txt\nwheel  # from sub\n"},
                    Requirements{.name = "comment_after",
                                 .text = "-r sub/wheel.txt  # the rest is here\n",
                                 .beside = {{"sub/wheel.txt", "wheel  # from sub\n"}},
                                 .in_stamp = "== sub/wheel.txt\nwheel  # from sub\n"},
                    Requirements{.name = "continued",
                                 .text = "--constraint \\\n    sub/constraints.txt\nwheel\n",
                                 .beside = {{"sub/constraints.txt", "wheel  # constrained\n"}},
                                 .in_stamp = "== sub/constraints.txt\nwheel  # constrained\n"},
                    Requirements{.name = "requirements_at_a_url",
                                 .text = "-r {url}/requirements.txt\n",
                                 .served = "wheel\n",
                                 .in_stamp = "not followed, as a URL: {url}/requirements.txt\n"},
                    Requirements{.name = "constraints_at_a_url",
                                 .text = "wheel\n-c {url}/requirements.txt\n",
                                 .served = "wheel\n",
                                 .in_stamp = "not followed, as a URL: {url}/requirements.txt\n"}),
    [](const testing::TestParamInfo<Requirements>& info) { return info.param.name; });

// An environment whose files were removed under its stamp, as by a disk tidied or an upgrade
// half done: the application fails in it, the user is told that the next start checks it, and
// the next start finds what is missing and makes it anew.
TEST_F(VenvExampleTest, MakesAnEnvironmentDamagedUnderItsStampAnew) {
    run_example(x, example, home.launch());
    fs::remove_all(site_packages(home.venv()) / "wheel");
    SessionBus bus;
    NotificationService notifications;
    std::string advice =
        "The application stopped with an error. Start it again: that start first "
        "checks that the environment in " +
        home.venv().string() +
        " is whole, and makes it anew if it is not. If it stops again, what went "
        "wrong is in " +
        (home.state() / "app.log").string() + ".";
    {
        Launcher launcher(example.dir(), x.name(), home.launch());
        std::optional<Notification> sent = notifications.wait_for_notification();
        ASSERT_TRUE(sent.has_value()) << launcher.output();
        EXPECT_EQ(sent.value_or(Notification{}).body, advice);
        notifications.answer_all();
        wait_until_ended(launcher);
        EXPECT_EQ(launcher.output(),
                  "Output: END_PIP_INSTALL\n"
                  "Pip install completed. Closing loading window...\n"
                  "Output: " +
                      advice + "\n");
        EXPECT_NE(read_file(home.state() / "app.log")
                      .find("ModuleNotFoundError: No module named 'wheel'"),
                  std::string::npos);
    }
    std::string output = run_example(x, example, home.launch());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        output, found,
        std::regex("^Output: The environment in " + literal(home.venv().string()) + " lacks " +
                   literal(site_packages(home.venv()).string()) +
                   "/wheel/.*, so it is made anew\n")))
        << output;
    EXPECT_EQ(installed_and_ran(found.suffix(), home.venv()), shipped_wheel()) << output;
}

// pip finds no wheels, as it finds no index without a network. The window still leaves, the
// user is told what failed and what to try on the console and on the desktop, the launcher
// ends, and the next start, with the wheels back, installs from the start.
TEST_F(VenvExampleTest, ReportsAFailedInstallAndStartsAfreshNextTime) {
    SessionBus bus;
    NotificationService notifications;
    fs::path no_wheels = home.path() / "no-wheels";
    fs::create_directory(no_wheels);
    std::string advice =
        "Setup failed while installing the requirements with pip: Could not "
        "find a version that satisfies the requirement wheel (from versions: "
        "none). Send " +
        (home.state() / "install.log").string() + " to the application's makers.";
    {
        Launcher launcher(example.dir(), x.name(),
                          home.launch({.env = {{"WHEEL_DIR", no_wheels.string()}}}));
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
            "Output: Creating a virtual environment in " +
            literal(home.venv().string()) +
            "\n"
            "Output: Looking in links: " +
            literal(no_wheels.string()) +
            "\n(?:Output: .*\n)*"
            "Output: ERROR: No matching distribution found for wheel\n"
            "Output: END_PIP_INSTALL\n"
            "Pip install completed\\. Closing loading window\\.\\.\\.\n"
            "Output: Setup failed while installing the requirements with pip: [^\n]*\n");
        std::string output = launcher.output();
        EXPECT_TRUE(std::regex_match(output, expected)) << output;
        EXPECT_NE(output.find("Output: " + advice + "\n"), std::string::npos) << output;
        EXPECT_NE(read_file(home.state() / "install.log")
                      .find("ERROR: No matching distribution found for wheel"),
                  std::string::npos);
    }
    std::string second = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(second, home.venv()), shipped_wheel()) << second;
}

// A step fails with nothing else amiss: an earlier start's environment cannot be removed, as a
// file that a `sudo` try left there makes it. The window leaves, the user is told on the console
// and on the desktop what to do, and the launcher ends.
TEST_F(VenvExampleTest, ReportsAStepThatFails) {
    run_example(x, example, home.launch());
    std::ofstream(example.path("requirements.txt"), std::ios::app) << "# updated\n";
    Shims failing;
    failing.add("rm", "echo \"rm: cannot remove 'venv/lib': Permission denied\" >&2\nexit 1\n");
    SessionBus bus;
    NotificationService notifications;
    std::string advice = "Setup could not remove the environment that an earlier start left in " +
                         home.venv().string() +
                         ". Remove that folder, then start the application again.";

    Launcher launcher(example.dir(), x.name(), home.launch({.env = failing.env()}));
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
                  "Error: rm: cannot remove 'venv/lib': Permission denied\n");
}

// The interpreter that the environment was made with goes away, as a distribution upgrade takes
// one Python and brings another. The requirements are as they were, but the next start makes the
// environment anew and runs the application.
TEST_F(VenvExampleTest, MakesTheEnvironmentAnewForAnotherPython) {
    Shims old_python;
    old_python.link("python3", "/usr/bin/python3");
    run_example(x, example, home.launch({.env = old_python.env()}));
    fs::remove(old_python.path("python3"));

    std::string output = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
}

// An application ships the launcher under a name of its own, longer than the 15 characters of a
// process's name: the example still ends it.
TEST_F(VenvExampleTest, EndsALauncherOfAnotherName) {
    TempDir app;
    fs::path renamed = app.path() / "my-application-launcher";
    fs::copy_file(LAUNCHER_PATH, renamed);
    std::string output = run_example(x, example, home.launch({.program = renamed}));
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
}

// The dynamic loader runs the launcher, as an emulator such as qemu-user runs it on a machine of
// another architecture: the process's program is the loader then, and the example still ends
// the launcher. The loader is the test's own.
TEST_F(VenvExampleTest, EndsALauncherThatTheLoaderRuns) {
    std::smatch loader;
    std::string maps = read_file("/proc/self/maps");
    ASSERT_TRUE(
        std::regex_search(maps, loader, std::regex(R"((/\S*/ld-linux[^/\s]*\.so\.\d+)\n)")));
    std::string output = run_example(x, example, home.launch({.wrapper = {loader[1]}}));
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
}

// Python 3.6, the python3 of RHEL 7 and 8 and of Ubuntu 18.04, runs the application.
TEST_F(VenvExampleTest, RunsOnPython36) {
    PythonWithoutImportlibMetadata python36;
    std::string output = run_example(x, example, home.launch({.env = python36.env()}));
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
}

// A python3 whose library lacks ensurepip, and so venv's way to put pip in an environment, as
// Debian's and Ubuntu's python3 does without the package python3-venv.
struct PythonWithoutVenv : Shims {
    PythonWithoutVenv() {
        add("python3", "PYTHONPATH=" + path("lib").string() + " exec /usr/bin/python3 \"$@\"\n");
        fs::create_directory(path("lib"));
        std::ofstream(path("lib") / "sitecustomize.py") << R"(import sys


class WithoutEnsurepip:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "ensurepip":
            raise ModuleNotFoundError("No module named 'ensurepip'", name=name)
        return None


sys.meta_path.insert(0, WithoutEnsurepip())
)";
    }
};

// A port of the loopback on which nothing listens: one that was free a moment ago.
int closed_port() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool bound = listener >= 0 &&
                 bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                 getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    int error = errno;
    if (listener >= 0)
        close(listener);
    if (!bound)
        throw std::system_error(error, std::generic_category(), "a port of the loopback");
    return ntohs(address.sin_port);
}

// What a start that fails before its install prints, with the message `told`.
std::string failed_before_install(const std::string& told) {
    return "Output: START_PIP_INSTALL\n"
           "Pip install started...\n"
           "Output: END_PIP_INSTALL\n"
           "Pip install completed. Closing loading window...\n"
           "Output: " +
           told + "\n";
}

// The first start on a system whose python3 lacks venv: the user is told which package to
// install, by its name on this system.
TEST_F(VenvExampleTest, NamesThePackageThatVenvNeeds) {
    PythonWithoutVenv python;
    Launcher launcher(example.dir(), x.name(), home.launch({.env = python.env()}));
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(),
              failed_before_install("Setup needs Python's venv module, which this system lacks. "
                                    "Install the package python3-venv, then start the "
                                    "application again."));
}

// pip installs from an index that cannot be reached, as without a network: the user is told to
// connect, and is not sent the log. pip tells of the refused connections only as it retries them,
// so it retries as it does by default.
TEST_F(VenvExampleTest, TellsAUserOfflineToConnect) {
    example.set("pip_source",
                "(--index-url http://127.0.0.1:" + std::to_string(closed_port()) + "/simple)");
    SessionBus bus;
    Launcher launcher(example.dir(), x.name(), home.launch());
    wait_until_ended(launcher);
    std::string output = launcher.output();
    EXPECT_TRUE(output.ends_with(
        "Output: END_PIP_INSTALL\n"
        "Pip install completed. Closing loading window...\n"
        "Output: Setup could not reach the network to download what the application needs. "
        "Connect to the network, then start the application again.\n"))
        << output;
}

// The home is moved, and the environment in it with it, whose programs still name the old
// place: the next start makes it anew where it is now.
TEST_F(VenvExampleTest, MakesAMovedEnvironmentAnew) {
    TempDir homes;
    fs::path before = homes.path() / "before";
    fs::path after = homes.path() / "after";
    fs::create_directory(before);
    auto in_home = [](const fs::path& home) {
        return LaunchOptions{
            .env = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}}};
    };
    run_example(x, example, in_home(before));
    fs::rename(before, after);
    std::string output = run_example(x, example, in_home(after));
    EXPECT_EQ(installed_and_ran(output, after / ".local/share/venv-example/venv"), shipped_wheel())
        << output;
}

// A copy of run.sh saved with Windows line ends: the window leaves, and the author is told why.
TEST_F(VenvExampleTest, SaysWhenRunShHasWindowsLineEnds) {
    std::string script = read_file(example.path("run.sh"));
    example.write("run.sh", std::regex_replace(script, std::regex("\n"), "\r\n"));
    Launcher launcher(example.dir(), x.name(), home.launch());
    Window window = wait_for_viewable_window(x.display(), launcher.pid());
    ASSERT_NE(window, None) << launcher.errors();
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
    EXPECT_TRUE(wait_until([&] { return !has_children(launcher.pid()); }));
    EXPECT_EQ(launcher.stop(),
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: run.sh has Windows line ends (CR LF), which bash cannot run. Save it with "
              "Unix line ends (LF), for example with: dos2unix run.sh\n");
}

// The minimal run.sh of the manual page, as the page shows it: run with a requirement that
// installs, it runs the application and ends the launcher; with one that does not, it says that
// setup failed, and ends the launcher too.
TEST_F(VenvExampleTest, TheManualsMinimalScriptWorks) {
    std::string page = read_file(fs::path(EXAMPLES_DIR) / "../man/launcher.1");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(
        page, shown, std::regex(R"(\.\\" The minimal run\.sh\n\.RS\n\.EX\n([\s\S]*?)\.EE\n)")));
    std::string script = shown[1];
    for (const auto& [escape, character] :
         std::map<std::string, std::string>{{R"(\-)", "-"}, {R"(\(dq)", "\""}, {R"(\(aq)", "'"}}) {
        script = std::regex_replace(script, std::regex(literal(escape)), character);
    }
    script = std::regex_replace(script, std::regex(R"(\\e)"), "\\");
    example.write("run.sh", script);
    for (const char* wheel : {"wheel", "no-such-package"}) {
        SCOPED_TRACE(wheel);
        example.write(
            "requirements.txt",
            std::string("--no-index\n--find-links /usr/share/python-wheels\n") + wheel + "\n");
        Launcher launcher(example.dir(), x.name(), home.launch());
        wait_until_ended(launcher);
        std::string output = launcher.output();
        if (std::string(wheel) == "wheel") {
            EXPECT_NE(output.find("Output: Application finished\n"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("Output: Setup failed; what went wrong is in "),
                      std::string::npos)
                << output;
        }
    }
}

// The session ends while the venv step runs: its display goes away. The launcher ends with it,
// the script and all it started end once that step is done, and the next start, on another
// display, makes the half-made environment anew and runs the application.
TEST(VenvExampleSessionTest, EndsWithTheSessionAndStartsAfreshNextTime) {
    VenvExample example;
    Home home;
    HeldPython held;
    {
        std::optional<XServer> session(std::in_place);
        Launcher launcher(example.dir(), session->name(), home.launch({.env = held.env()}));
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
    ASSERT_TRUE(fs::exists(home.venv() / "bin/python"));
    EXPECT_FALSE(fs::exists(home.venv() / "made-from.txt"));
    std::ofstream(home.venv() / "half-made").flush();

    XServer next;
    std::string output = run_example(next, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.venv()), shipped_wheel()) << output;
    EXPECT_FALSE(fs::exists(home.venv() / "half-made"));
}

}  // namespace
