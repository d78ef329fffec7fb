// The setup kit, in the venv example, as its users start it: once and again, two at a time, after
// an author's update, with another Python, offline, beside programs that are not the launcher,
// killed halfway, with its environment damaged, and on RHEL 7's bash and Python.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.h"
#include "notifications.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// pip takes seconds where a machine is busy; this is only what a hang is told by.
constexpr auto install_limit = 120s;

// The venv example's folder, as the build made it, in a folder of its own, as where it is
// installed for all users: one that the users who start it may only read.
class VenvExample {
  public:
    VenvExample() {
        fs::copy(EXAMPLE_DIR, dir_.path(), fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read,
                            fs::perm_options::add);
        }
        fs::permissions(dir_.path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    }
    const ScriptDir& dir() const { return dir_; }
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    // Sets one of the settings of run.sh, as its author does.
    void set(const std::string& setting, const std::string& value) const {
        std::string script = read_file(path("run.sh"));
        std::smatch line;
        ASSERT_TRUE(std::regex_search(script, line, std::regex("\\n" + setting + "=.*\\n")));
        std::ofstream(path("run.sh")) << line.prefix() << "\n"
                                      << setting << "=" << value << "\n"
                                      << line.suffix();
    }
    // The application as Python code, run with the environment's Python; no single quotes.
    void set_application(const std::string& code) const {
        set("application", "(-u -c '" + code + "')");
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name)) << text;
    }

  private:
    ScriptDir dir_;
};

// The application's own code, from the module that its wheel installs, as `code` ends.
constexpr const char* then_the_application =
    "import runpy; runpy.run_module(\"tally\", run_name=\"__main__\")";

// Everything under `dir`, as paths relative to it.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files.insert(fs::relative(entry.path(), dir).string());
    }
    return files;
}

// Waits until no compile that a start left running in an environment under `root` runs, each
// found by the lock that it holds for as long as it and its workers live.
void wait_for_compiles(const fs::path& root) {
    std::vector<fs::path> locks;
    std::error_code error;
    // A compile removes folders as the walk goes: a walk cut short by one is walked again.
    do {
        locks.clear();
        error.clear();
        for (auto entry = fs::recursive_directory_iterator(root, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            if (entry->path().filename() == "kit-compiling.lock") {
                locks.push_back(entry->path());
            }
        }
    } while (error && fs::exists(root));
    for (const fs::path& path : locks) {
        int lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(lock < 0 ||
                    wait_until([&] { return flock(lock, LOCK_EX | LOCK_NB) == 0; }, install_limit))
            << "a compile in " << path.parent_path() << " did not end";
        if (lock >= 0) {
            close(lock);
        }
    }
}

// A home of the test's own, with no XDG variable set, so that the kit keeps its folders where it
// keeps them for a new account. A compile that a start left running ends with it.
class Home {
  public:
    Home() = default;
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    ~Home() { wait_for_compiles(path()); }
    const fs::path& path() const { return dir_.path(); }
    fs::path data() const { return path() / ".local/share/launcher-kit/tally"; }
    fs::path state() const { return path() / ".local/state/launcher-kit/tally"; }
    // The environments made for each Python: the link that names the one in use, by its name.
    std::vector<fs::path> environments() const {
        std::vector<fs::path> found;
        if (fs::exists(data())) {
            for (const auto& entry : fs::directory_iterator(data())) {
                if (entry.is_symlink()) {
                    found.push_back(entry.path());
                }
            }
        }
        return found;
    }
    // The environment in use, where there is one for a single Python.
    fs::path env() const {
        std::vector<fs::path> found = environments();
        return found.size() == 1 ? fs::canonical(found[0]) : fs::path();
    }
    // The folders under data(), environments and standalone pip among them.
    std::set<std::string> folders() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(data())) {
            if (entry.is_directory() && !entry.is_symlink()) {
                found.insert(entry.path().filename().string());
            }
        }
        return found;
    }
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
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    // The PATH with these first, then `rest`.
    std::map<std::string, std::string> env(const std::string& rest = "/usr/bin:/bin") const {
        return {{"PATH", dir_.path().string() + ":" + rest}};
    }

  private:
    TempDir dir_;
};

// Debian's python3, whatever python3 comes first on the test's PATH.
const std::map<std::string, std::string> system_python = {{"PATH", "/usr/bin:/bin"}};

// A wheel of the example's application at `version`, as its author's next release.
void make_wheel(const fs::path& folder, const std::string& version) {
    Child maker({"python3", "-c", R"(
import os, sys, zipfile
folder, version, source = sys.argv[1:]
main = open(os.path.join(source, "__main__.py")).read()
info = "tally-{}.dist-info/".format(version)
with zipfile.ZipFile(os.path.join(folder, "tally-{}-py3-none-any.whl".format(version)), "w") as wheel:
    wheel.writestr("tally/__init__.py", "__version__ = {!r}\n".format(version))
    wheel.writestr("tally/__main__.py", main)
    wheel.writestr(info + "METADATA", "Metadata-Version: 2.1\nName: tally\nVersion: {}\n".format(version))
    wheel.writestr(info + "WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    wheel.writestr(info + "RECORD", "")
)",
                 folder, version, fs::path(EXAMPLES_DIR) / "venv/app/tally"},
                {});
    ASSERT_EQ(maker.wait(), 0);
}

// A wheel of a package `name` of `modules` modules, each of `module_size` bytes of code, and of
// `data_size` bytes that do not compress: a real application's requirement, by its size.
void make_large_wheel(const fs::path& folder, const std::string& name, int modules, int module_size,
                      int data_size = 0) {
    Child maker({"python3", "-c", R"(
import os, sys, zipfile
folder, name, modules, module_size, data_size = sys.argv[1:]
info = "{}-1.0.dist-info/".format(name)
line = "def f{0}(x):\n    return [x * {0} for _ in range(3)]\n"
with zipfile.ZipFile(os.path.join(folder, name + "-1.0-py3-none-any.whl"), "w") as wheel:
    wheel.writestr(name + "/__init__.py", "")
    for module in range(int(modules)):
        code, i = "", 0
        while len(code) < int(module_size):
            code, i = code + line.format(i), i + 1
        wheel.writestr("{}/m{}.py".format(name, module), code, zipfile.ZIP_DEFLATED)
    wheel.writestr(name + "/data.bin", os.urandom(int(data_size)))
    wheel.writestr(info + "METADATA", "Metadata-Version: 2.1\nName: {}\nVersion: 1.0\n".format(name))
    wheel.writestr(info + "WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    wheel.writestr(info + "RECORD", "")
)",
                 folder, name, std::to_string(modules), std::to_string(module_size),
                 std::to_string(data_size)},
                {});
    ASSERT_EQ(maker.wait(), 0);
}

// What the example prints from its end marker on: the application's lines, at `version`.
std::string application_lines(const std::string& version = "1.0") {
    return "Output: END_PIP_INSTALL\n"
           "Pip install completed. Closing loading window...\n"
           "Output: Tally " +
           version +
           " started\n"
           "Output: Working... step 1 of 3\n"
           "Output: Working... step 2 of 3\n"
           "Output: Working... step 3 of 3\n"
           "Output: Tally finished\n";
}

// What the kit prints when it tells the user `message` before the application has started.
std::string told_after_the_end_marker(const std::string& message) {
    return "Output: END_PIP_INSTALL\n"
           "Pip install completed. Closing loading window...\n"
           "Output: " +
           message + "\n";
}

// `text`, matched as it is in a regular expression.
std::string literal(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Whether `output` is all that the launcher relays of a start that makes an environment in
// `data`, installs into it, and runs the application; the version that it installed, if so.
std::optional<std::string> installed_and_ran(const std::string& output, const fs::path& data) {
    std::smatch match;
    std::regex install(
        "Output: START_PIP_INSTALL\n"
        "Pip install started\\.\\.\\.\n"
        "Output: Creating a virtual environment in " +
        literal(data.string()) +
        "/python[^/\n]*\n"
        "(?:Output: .*\n)*?"
        "Output: Successfully installed (?:[^ \n]+ )*tally-([0-9.]+)(?: [^ \n]+)*\n"
        "([\\s\\S]*)");
    if (std::regex_match(output, match, install) && match[2] == application_lines(match[1])) {
        return match[1];
    }
    return std::nullopt;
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
    EXPECT_TRUE(launcher.wait_for_output("Output: Tally", install_limit)) << launcher.output();
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
    wait_until_ended(launcher);
    return launcher.output();
}

// A package index on the loopback that serves the example's wheels, and holds every request
// until the test makes `go` in its folder: an install that takes as long as the test likes, as
// on a slow network. It makes `held` once a request waits, and gives up after a minute.
class HeldIndex {
  public:
    explicit HeldIndex(const fs::path& wheels)
        : server_({"python3", "-u", "-c", R"(
import http.server, os, sys, time
root, wheels = sys.argv[1:]


class Held(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(os.path.join(root, "held"), "w").close()
        for _ in range(6000):
            if os.path.exists(os.path.join(root, "go")):
                break
            time.sleep(0.01)
        name = self.path.rstrip("/").rsplit("/", 1)[-1]
        kind = "application/octet-stream"
        if self.path.startswith("/simple/"):
            kind = "text/html"
            body = "".join('<a href="/files/{0}">{0}</a>\n'.format(wheel)
                           for wheel in os.listdir(wheels) if wheel.startswith(name + "-")).encode()
        else:
            body = open(os.path.join(wheels, name), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Held)
print("port", server.server_port)
server.serve_forever()
)",
                   root_.path(), wheels},
                  {}, ".", {.out = started_.write, .err = discarded}) {
        std::string line = started_.first_line("the package index");
        url_ = "http://127.0.0.1:" + line.substr(line.find(' ') + 1) + "/simple";
    }
    const std::string& url() const { return url_; }
    // The setting of run.sh that installs from it.
    std::string pip_source() const { return "(--index-url " + url_ + ")"; }
    bool holding() const { return fs::exists(root_.path() / "held"); }
    pid_t pid() const { return server_.pid(); }
    void go() const { std::ofstream(root_.path() / "go").flush(); }

  private:
    TempDir root_;
    Pipe started_;
    Child server_;
    std::string url_;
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

// An index that cannot be reached, as without a network.
std::string unreachable_index() {
    return "http://127.0.0.1:" + std::to_string(closed_port()) + "/simple";
}

// What a user is told whose start cannot reach the index at `url`.
std::string offline_advice(const std::string& url) {
    return told_after_the_end_marker("Setup could not reach " + url +
                                     ", the package index that it downloads what the application "
                                     "needs from. Connect to the network, then start the "
                                     "application again.");
}

class VenvExampleTest : public testing::Test {
  protected:
    XServer x;
    VenvExample example;
    Home home;
};

// The first start makes an environment in the user's home, installs the application's wheel
// into it with pip, hands over to the application and ends the launcher once it has ended. A
// later start finds everything in place: it installs nothing and only runs the application.
// Nothing is written in the application's folder, and a run that wrote no error leaves no log.
TEST_F(VenvExampleTest, InstallsWithPipAndRunsItsApplication) {
    std::set<std::string> files = files_in(example.dir().path());
    std::string first = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(first, home.data()), "1.0") << first;

    std::string again = run_example(x, example, home.launch());
    EXPECT_EQ(again, application_lines());
    files.insert(".launcher-stderr");  // the harness's
    EXPECT_EQ(files_in(example.dir().path()), files);
    EXPECT_TRUE(fs::exists(home.state() / "install.log"));
    EXPECT_EQ(files_in(home.state()), std::set<std::string>{"install.log"});
}

// The folders are those that XDG_DATA_HOME and XDG_STATE_HOME name, where they name absolute
// paths; a relative one is ignored.
TEST_F(VenvExampleTest, KeepsItsFoldersWhereTheXdgVariablesSay) {
    fs::path data = home.path() / "data";
    std::string output = run_example(x, example,
                                     {.env = {{"HOME", home.path().string()},
                                              {"XDG_DATA_HOME", data.string()},
                                              {"XDG_STATE_HOME", "relative/state"}}});
    EXPECT_EQ(installed_and_ran(output, data / "launcher-kit/tally"), "1.0") << output;
    EXPECT_TRUE(fs::exists(home.state() / "install.log"));
}

// A user who is not root starts it from a folder that only root may write, where applications
// are installed for all users. Everything it sets up is in the user's home.
TEST_F(VenvExampleTest, RunsForAUserWhoMayOnlyReadItsFolder) {
    User user;
    std::string first = run_example(x, example, user.launch());
    EXPECT_EQ(installed_and_ran(first, user.home().data()), "1.0") << first;
    std::string again = run_example(x, example, user.launch());
    EXPECT_EQ(again, application_lines());
}

// A file or folder of the application's that only its owner may read, as a build backend writes
// its wheels and `cp -r` keeps them: the user is told which, and whom to ask; before pip runs,
// but for a wheel, which pip reads only once it has picked it.
struct UnreadableCase {
    const char* name;
    const char* path;  // in the application's folder
    fs::perms taken;
    const char* told;
    bool by_pip = false;
};

class UnreadableTest : public VenvExampleTest,
                       public testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTest, NamesWhatTheUserMayNotRead) {
    const UnreadableCase& c = GetParam();
    fs::permissions(example.path(c.path), c.taken, fs::perm_options::remove);
    User user;
    Launcher launcher(example.dir(), x.name(), user.launch());
    wait_until_ended(launcher);
    std::string path = example.path(c.path).string();
    std::string told = std::regex_replace(c.told, std::regex("PATH"), path);
    EXPECT_TRUE(launcher.output().ends_with(told_after_the_end_marker(told))) << launcher.output();
    EXPECT_EQ(launcher.output().find("START_PIP_INSTALL") != std::string::npos, c.by_pip);
}

const char* const unreadable_file =
    "Setup cannot read PATH, a file of the application's that your account may not read. Ask "
    "whoever installed the application to make it readable by every user, then start the "
    "application again.";

INSTANTIATE_TEST_SUITE_P(
    Unreadable, UnreadableTest,
    testing::Values(UnreadableCase{.name = "wheel",
                                   .path = "wheels/tally-1.0-py3-none-any.whl",
                                   .taken = fs::perms::group_read | fs::perms::others_read,
                                   .told = unreadable_file,
                                   .by_pip = true},
                    UnreadableCase{.name = "requirements",
                                   .path = "requirements.txt",
                                   .taken = fs::perms::group_read | fs::perms::others_read,
                                   .told = unreadable_file},
                    UnreadableCase{
                        .name = "wheels_folder",
                        .path = "wheels",
                        .taken = fs::perms::group_exec | fs::perms::others_exec,
                        .told = "Setup cannot open PATH, a folder of the application's that your "
                                "account may not open. Ask whoever installed the application to "
                                "make it open to every user, then start the application again."}),
    [](const auto& info) { return std::string(info.param.name); });

// The application keeps its own settings in its data folder, of the name that the kit's folders
// have too: the removal that the users' guide gives removes the kit's, and leaves the
// application's.
TEST_F(VenvExampleTest, RemovalAsTheGuideSaysLeavesTheApplicationsOwnFiles) {
    example.set_application(
        "import os; d = os.path.expanduser(\"~/.local/share/tally\"); os.makedirs(d); "
        "open(os.path.join(d, \"settings.ini\"), \"w\").write(\"theme = dark\"); " +
        std::string(then_the_application));
    run_example(x, example, home.launch());
    fs::path settings = home.path() / ".local/share/tally/settings.ini";
    ASSERT_TRUE(fs::exists(settings));
    ASSERT_TRUE(fs::exists(home.data()) && fs::exists(home.state()));

    std::string guide = read_file(fs::path(EXAMPLES_DIR) / "../docs/users.md");
    std::smatch command;
    ASSERT_TRUE(std::regex_search(guide, command,
                                  std::regex("Each user removes the kit's with:\n\n    (.*)\n")));
    // The example's app_id for the guide's.
    std::string removing = std::regex_replace(command[1].str(), std::regex("APP-ID"), "tally");
    Child removal({"bash", "-c", removing}, home.launch().env);
    ASSERT_EQ(removal.wait(), 0);
    EXPECT_FALSE(fs::exists(home.data()));
    EXPECT_FALSE(fs::exists(home.state()));
    EXPECT_EQ(read_file(settings), "theme = dark");
}

// A run.sh that sets only the application's identity, as one written before the kit had
// versions may too: every other setting is the kit's default, and it installs and runs.
TEST_F(VenvExampleTest, RunsARunShThatSetsOnlyTheApplication) {
    example.write("run.sh",
                  "#!/usr/bin/env bash\n"
                  ". \"${0%run.sh}kit/setup.sh\" #\n"
                  "app_id=tally\n"
                  "application=(-u -m tally)\n"
                  "set_up_and_start\n");
    std::string first = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(first, home.data()), "1.0") << first;
    EXPECT_EQ(run_example(x, example, home.launch()), application_lines());
}

// Two users start it at once: each makes an environment of their own, and neither waits.
TEST_F(VenvExampleTest, TwoUsersStartItAtOnce) {
    User one;
    User other;
    Launcher first(example.dir(), x.name(), one.launch());
    Launcher second(example.dir(), x.name(), other.launch());
    wait_until_ended(first);
    wait_until_ended(second);
    EXPECT_EQ(installed_and_ran(first.output(), one.home().data()), "1.0") << first.output();
    EXPECT_EQ(installed_and_ran(second.output(), other.home().data()), "1.0") << second.output();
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
    HeldIndex index(example.path("wheels"));
    example.set("pip_source", index.pip_source());
    Launcher first(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(wait_until([&] { return index.holding(); }, install_limit)) << first.output();
    Launcher second(example.dir(), x.name(), home.launch());
    EXPECT_TRUE(second.wait_for_output("Output: Waiting for another start")) << second.output();
    EXPECT_NE(wait_for_viewable_window(x.display(), second.pid()), None);
    index.go();
    wait_until_ended(first);
    wait_until_ended(second);

    EXPECT_EQ(installed_and_ran(first.output(), home.data()), "1.0") << first.output();
    EXPECT_EQ(second.output(),
              "Output: Waiting for another start of the application to finish setting it up\n" +
                  application_lines());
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
    HeldIndex index(example.path("wheels"));
    example.set("pip_source", index.pip_source());
    Launcher first(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(wait_until([&] { return index.holding(); }, install_limit)) << first.output();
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
              "Output: Waiting for another start of the application to finish setting it up\n" +
                  told_after_the_end_marker(gave_up));

    index.go();
    wait_until_ended(first);
    EXPECT_EQ(installed_and_ran(first.output(), home.data()), "1.0") << first.output();
}

// A start is killed while it makes a new environment for an update, as a machine that loses its
// power kills it: the environment that worked is still there, whole, and the next start runs.
TEST_F(VenvExampleTest, AStartKilledWhileItMakesAnEnvironmentLeavesOneThatRuns) {
    run_example(x, example, home.launch());
    fs::path working = home.env();
    HeldIndex index(example.path("wheels"));
    example.set("pip_source", index.pip_source());
    {
        Launcher killed(example.dir(), x.name(), home.launch());
        ASSERT_TRUE(wait_until([&] { return index.holding(); }, install_limit)) << killed.output();
        EXPECT_TRUE(killed.output().find("Output: START_PIP_INSTALL\n") != std::string::npos);
        // The launcher leads a group of its own, which holds the script and all it started.
        ASSERT_EQ(kill(-killed.pid(), SIGKILL), 0);
        EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(home.env(), working);
    Child still({(working / "bin/python").string(), "-m", "tally"}, {});
    EXPECT_EQ(still.wait(), 0);

    index.go();
    std::string output = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.data()), "1.0") << output;
}

// A user starts the application with two Pythons, as from a terminal with another first on the
// PATH and from the menu with the system's, and the index goes out of reach, as offline: each
// Python has an environment of its own, and the start that cannot make one leaves the other's
// alone, which still works.
TEST_F(VenvExampleTest, KeepsTheEnvironmentOfAnotherPython) {
    // The other: a copy of Debian's, which is another program for the kit, as it is at another
    // path, and runs as Debian's does.
    Shims other;
    fs::copy_file(fs::canonical("/usr/bin/python3"), other.path("python3"));
    std::string url;
    {
        HeldIndex index(example.path("wheels"));
        index.go();
        example.set("pip_source", index.pip_source());
        url = index.url();
        run_example(x, example, home.launch({.env = system_python}));
    }
    Launcher offline(example.dir(), x.name(), home.launch({.env = other.env()}));
    wait_until_ended(offline);
    EXPECT_TRUE(offline.output().ends_with(offline_advice(url))) << offline.output();

    EXPECT_EQ(run_example(x, example, home.launch({.env = system_python})), application_lines());
}

// The script's parent is not the launcher, but maps what may block or lie: a device, which
// every GL program maps, or a log that holds the launcher's own line. The script ends, and
// nobody is signalled.
TEST_F(VenvExampleTest, LeavesAParentThatMapsADeviceOrALogAlone) {
    fs::path log = home.path() / "launcher.log";
    std::ofstream(log) << "Pip install completed. Closing loading window...\n";
    for (const fs::path& mapped : {fs::path("/dev/zero"), log}) {
        SCOPED_TRACE(mapped);
        Pipe told;
        Child parent({"python3", "-c", R"(
import mmap, subprocess, sys, time
with open(sys.argv[1], "rb") as file:
    mapped = mmap.mmap(file.fileno(), 4096 if sys.argv[1].startswith("/dev/") else 0,
                       prot=mmap.PROT_READ)
script = subprocess.Popen(["bash", "./run.sh"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
script.communicate()
# Long enough for a watcher that took this for the launcher to end it.
time.sleep(1)
print("spared")
)",
                      mapped},
                     home.launch().env, example.dir().path(), {.out = told.write});
        EXPECT_EQ(told.first_line("the parent"), "spared");
        EXPECT_TRUE(wait_until([&] { return !parent.running(); }, install_limit));
        EXPECT_EQ(parent.wait(), 0);
    }
}

// The author ships a new wheel of the application, with the requirements as they were, or
// changes the code of a local project that the requirements name: each user's next start
// installs it.
TEST_F(VenvExampleTest, InstallsAnAuthorsUpdate) {
    example.write("requirements.txt", "tally\n");
    EXPECT_EQ(installed_and_ran(run_example(x, example, home.launch()), home.data()), "1.0");
    make_wheel(example.path("wheels"), "1.1");
    std::string updated = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(updated, home.data()), "1.1") << updated;
    EXPECT_EQ(home.folders(), (std::set<std::string>{"pip", home.env().filename().string()}));
}

// It is built for a user who may only read the application's folder, which the build leaves as
// it was.
TEST_F(VenvExampleTest, InstallsALocalProjectWhoseCodeChanged) {
    example.write("requirements.txt", "./app\n");
    // What pip builds the project with, offline: Debian's setuptools, for Debian's Python.
    example.set("pip_source", "(--no-index --find-links /usr/share/python-wheels)");
    User user;
    LaunchOptions debian = user.launch({.env = system_python});
    std::set<std::string> project = files_in(example.path("app"));
    EXPECT_EQ(installed_and_ran(run_example(x, example, debian), user.home().data()), "1.0");
    EXPECT_EQ(files_in(example.path("app")), project);
    example.write("app/tally/__init__.py", "__version__ = \"1.0.1\"\n");
    std::string changed = run_example(x, example, debian);
    EXPECT_EQ(changed.substr(changed.find("Output: END_PIP_INSTALL")), application_lines("1.0.1"))
        << changed;
    EXPECT_EQ(run_example(x, example, debian), application_lines("1.0.1"));
}

// A project that the requirements install in place (-e), in a folder that the user may only
// read: pip cannot, and the user is told that it is the makers' to mend.
TEST_F(VenvExampleTest, TellsThatAProjectInPlaceNeedsAFolderThatUsersMayWrite) {
    example.write("requirements.txt", "-e ./app\n");
    example.set("pip_source", "(--no-index --find-links /usr/share/python-wheels)");
    User user;
    Launcher launcher(example.dir(), x.name(), user.launch({.env = system_python}));
    wait_until_ended(launcher);
    EXPECT_TRUE(launcher.output().ends_with(told_after_the_end_marker(
        "The application's requirements install " + example.path("app").string() +
        " in place (-e), which pip can do only in a folder that you may write. Send this to the "
        "application's makers.")))
        << launcher.output();
}

// A package is removed whole from the environment, its files and its record, as by a disk
// tidied: the application fails in it, the user is told that the next start checks it, and the
// next start finds what is missing and makes the environment anew.
TEST_F(VenvExampleTest, RepairsAnEnvironmentThatLostAPackage) {
    run_example(x, example, home.launch());
    fs::path env = home.env();
    fs::path site = fs::directory_iterator(env / "lib")->path() / "site-packages";
    fs::remove_all(site / "tally");
    fs::remove_all(site / "tally-1.0.dist-info");
    SessionBus bus;
    NotificationService notifications;
    {
        Launcher launcher(example.dir(), x.name(), home.launch());
        std::optional<Notification> sent = notifications.wait_for_notification();
        ASSERT_TRUE(sent.has_value()) << launcher.output();
        std::smatch log;
        std::string body = sent.value_or(Notification{}).body;
        EXPECT_TRUE(std::regex_match(
            body, log,
            std::regex("The application stopped with an error\\. Start it again: that start "
                       "first checks that the environment in " +
                       literal(env.string()) +
                       " is whole, and makes it anew if it is not\\. If it stops again, what "
                       "went wrong is in (" +
                       literal(home.state().string()) + "/app-[0-9-]+\\.log)\\.")))
            << body;
        notifications.answer_all();
        wait_until_ended(launcher);
        EXPECT_EQ(launcher.output(), told_after_the_end_marker(body));
        EXPECT_NE(read_file(log[1].str()).find("No module named tally"), std::string::npos);
    }
    std::string output = run_example(x, example, home.launch());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        output, found,
        std::regex("^Output: The environment in " + literal(env.string()) + " lacks " +
                   literal(site.string()) + "/tally[^\n]*, so it is made anew\n")))
        << output;
    EXPECT_EQ(installed_and_ran(found.suffix(), home.data()), "1.0") << output;
}

// Two starts of an application that fails, one after the other: each start's error is kept.
TEST_F(VenvExampleTest, KeepsTheErrorOfEachStart) {
    run_example(x, example, home.launch());
    example.set_application("import os, sys; sys.exit(\"failed in \" + str(os.getpid()))");
    for (int start = 0; start < 2; ++start) {
        Launcher launcher(example.dir(), x.name(), home.launch());
        wait_until_ended(launcher);
    }
    std::set<std::string> logs = files_in(home.state());
    logs.erase("install.log");
    ASSERT_EQ(logs.size(), 2u) << testing::PrintToString(logs);
    for (const std::string& log : logs) {
        EXPECT_NE(read_file(home.state() / log).find("failed in "), std::string::npos) << log;
    }
}

// The application has ended, but a program that it started, as a browser that it opened, holds
// its output, as it inherited it or opened anew from /dev/stdout: the launcher is ended only once
// that program has ended too, with all it wrote passed on. Meanwhile nothing of the kit's runs:
// no process starts, and none takes the CPU.
class LeftProgramTest : public VenvExampleTest, public testing::WithParamInterface<std::string> {};

TEST_P(LeftProgramTest, EndsTheLauncherOnceAProgramThatTheApplicationLeftHasEnded) {
    run_example(x, example, home.launch());
    example.write("leftover.sh", std::string(wait_for_function) + GetParam() +
                                     "wait_for go\necho left to the end\n");
    example.set_application(
        std::string("import subprocess; subprocess.Popen([\"bash\", \"leftover.sh\"]); ") +
        then_the_application);
    Launcher launcher(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(launcher.wait_for_output("Output: Tally finished\n", install_limit));
    // The kit's, which came to the test process, the subreaper, once the script ended: its
    // watcher, which still has the script's command line, and what that runs.
    auto command_line = [](const std::string& process) {
        return read_file("/proc/" + process.substr(0, process.find(' ')) + "/cmdline");
    };
    auto is_ending = [&](const std::string& process) {
        return process.ends_with(" python3") &&
               command_line(process).find("kit/start/ending.py") != std::string::npos;
    };
    auto kit_processes = [&] {
        std::vector<std::string> running = still_running();
        std::erase_if(running, [&](const std::string& process) {
            return command_line(process) != std::string("bash\0./run.sh\0", 14) &&
                   !is_ending(process);
        });
        return running;
    };
    auto cpu_ticks = [](const std::vector<std::string>& processes) {
        long ticks = 0;
        for (const std::string& process : processes) {
            // Its own time and that of the children it reaped, fields 14 to 17.
            std::string stat = read_file("/proc/" + process.substr(0, process.find(' ')) + "/stat");
            std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
            std::string field;
            for (int i = 3; i <= 17 && fields >> field; ++i) {
                if (i >= 14)
                    ticks += std::stol(field);
            }
        }
        return ticks;
    };
    // Once the script has ended, and then its watcher waits in kit/start/ending.py's poll: the
    // script and its command substitutions have the script's command line too.
    std::vector<std::string> before;
    ASSERT_TRUE(wait_until([&] {
        if (!is_zombie(children_of(launcher.pid()).at(0))) {
            return false;
        }
        before = kit_processes();
        auto ending = std::find_if(before.begin(), before.end(), is_ending);
        return before.size() == 2 && ending != before.end() &&
               std::count_if(before.begin(), before.end(), is_ending) == 1 &&
               read_file("/proc/" + ending->substr(0, ending->find(' ')) + "/wchan").find("poll") !=
                   std::string::npos;
    })) << testing::PrintToString(before);
    long ticks = cpu_ticks(before);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(launcher.running());
    EXPECT_EQ(kit_processes(), before);
    EXPECT_EQ(cpu_ticks(before), ticks);

    example.dir().touch("go");
    wait_until_ended(launcher);
    EXPECT_TRUE(launcher.output().ends_with("Output: Tally finished\nOutput: left to the end\n"))
        << launcher.output();
}

INSTANTIATE_TEST_SUITE_P(Output, LeftProgramTest, testing::Values("", "exec >/dev/stdout\n"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param.empty() ? "inherited" : "reopened";
                         });

// While a start's application runs from its environment, the author's update comes: the next
// start makes a new environment and runs from it, leaving the one in use alone; a later start
// removes it once nothing uses it.
TEST_F(VenvExampleTest, UpdatesBesideAnEnvironmentInUse) {
    example.write("requirements.txt", "tally\n");
    run_example(x, example, home.launch());
    fs::path in_use = home.env();
    example.set_application(
        "import os, time\nwhile not os.path.exists(\"go\"): time.sleep(0.01)\n" +
        std::string(then_the_application));
    Launcher first(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(first.wait_for_output("Output: END_PIP_INSTALL\n"));
    make_wheel(example.path("wheels"), "1.1");
    Launcher second(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(second.wait_for_output("Output: END_PIP_INSTALL\n", install_limit))
        << second.output();
    EXPECT_NE(home.env(), in_use);
    EXPECT_TRUE(fs::exists(in_use / "bin/python"));
    example.dir().touch("go");
    wait_until_ended(first);
    wait_until_ended(second);
    EXPECT_EQ(first.output(), application_lines("1.0"));
    EXPECT_EQ(installed_and_ran(second.output(), home.data()), "1.1") << second.output();

    EXPECT_EQ(run_example(x, example, home.launch()), application_lines("1.1"));
    EXPECT_FALSE(fs::exists(in_use));
}

// The application leaves a helper running, as applications do: it forks, leaves the session and
// the launcher's pipes, and imports later. An update comes meanwhile: the helper's environment
// stays while it runs, and goes at a later start once it has ended.
TEST_F(VenvExampleTest, KeepsTheEnvironmentOfAProgramThatTheApplicationLeft) {
    example.write("requirements.txt", "tally\n");
    example.set_application(
        "import os, sys, time\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    log = os.open(\"helper.out\", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)\n"
        "    for fd in (1, 2): os.dup2(log, fd)\n"
        "    deadline = time.monotonic() + 600\n"
        "    while not os.path.exists(\"go\") and time.monotonic() < deadline: time.sleep(0.01)\n"
        "    import runpy; runpy.run_module(\"tally\", run_name=\"__main__\")\n"
        "    os._exit(0)\n" +
        std::string(then_the_application));
    // Whatever the outcome, the helper ends.
    struct Go {
        const VenvExample& example;
        ~Go() { example.dir().touch("go"); }
    } go{example};
    EXPECT_EQ(installed_and_ran(run_example(x, example, home.launch()), home.data()), "1.0");
    fs::path left = home.env();
    make_wheel(example.path("wheels"), "1.1");
    EXPECT_EQ(installed_and_ran(run_example(x, example, home.launch()), home.data()), "1.1");
    EXPECT_EQ(run_example(x, example, home.launch()), application_lines("1.1"));
    EXPECT_TRUE(fs::exists(left / "bin/python"));

    example.dir().touch("go");
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(example.path("helper.out")).find("Tally finished") !=
                   std::string::npos;
        },
        install_limit))
        << read_file(example.path("helper.out"));
    EXPECT_EQ(read_file(example.path("helper.out")).find("Error"), std::string::npos)
        << read_file(example.path("helper.out"));
    // Its last line is written before it exits: wait until nothing runs from it.
    EXPECT_TRUE(wait_until(
        [&] {
            run_example(x, example, home.launch());
            return !fs::exists(left);
        },
        install_limit));
}

// The mount that holds `folder` and all below it, made private: the first folder up from it that
// is a mount point, which / is not in a chroot.
bool made_private(fs::path folder) {
    while (mount(nullptr, folder.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno != EINVAL || folder == folder.root_path()) {
            return false;
        }
        folder = folder.parent_path();
    }
    return true;
}

// A file system of the test's own, of `megabytes`, mounted on `where` for as long as it lives. It
// is mounted in a mount namespace of this test process's own, made private, so that it reaches no
// other namespace and goes with the process however the test ends, a kill by its time limit too.
// Only the calling thread enters the namespace: the test's, from which the launchers start.
class SmallDisk {
  public:
    SmallDisk(const fs::path& where, int megabytes) : where_(where) {
        fs::create_directories(where_);
        mounted_ = unshare(CLONE_NEWNS) == 0 && made_private(where_.parent_path()) &&
                   mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         options(megabytes).c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) {
            umount2(where_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    void grow(int megabytes) const {
        EXPECT_EQ(mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                        options(megabytes).c_str()),
                  0);
    }

  private:
    static std::string options(int megabytes) {
        return "size=" + std::to_string(megabytes) + "m,mode=0755";
    }
    fs::path where_;
    bool mounted_ = false;
};

// The disk fills while pip installs an update, a large requirement: the user is told to make
// room, the environment in use still runs, and nothing of the failed start stays to hold the
// room. Once there is room, the next start installs.
TEST_F(VenvExampleTest, ADiskThatFillsMidInstallKeepsNothingOfIt) {
    fs::path data = home.path() / "data";
    SmallDisk disk(data, 24);
    if (!disk.mounted()) {
        GTEST_SKIP() << "this test cannot mount a file system: " << std::strerror(errno);
    }
    LaunchOptions options{.env = {{"XDG_DATA_HOME", data.string()}}};
    std::string first = run_example(x, example, home.launch(options));
    EXPECT_EQ(installed_and_ran(first, data / "launcher-kit/tally"), "1.0") << first;
    // pip, where it was not compiled when unpacked, compiles what it imports.
    auto all_but_pip = [&] {
        std::set<std::string> files = files_in(data);
        std::erase_if(files,
                      [](const std::string& file) { return file.starts_with("tally/pip/"); });
        return files;
    };
    std::set<std::string> before = all_but_pip();

    make_large_wheel(example.path("wheels"), "large", 1, 100, 16 * 1024 * 1024);
    example.write("requirements.txt", "tally\nlarge\n");
    Launcher failed(example.dir(), x.name(), home.launch(options));
    wait_until_ended(failed);
    std::string full = failed.output();
    EXPECT_TRUE(full.ends_with(told_after_the_end_marker(
        "Setup ran out of disk space in " + (data / "launcher-kit/tally").string() +
        ". Make room there, then start the application again.")))
        << full;
    EXPECT_EQ(all_but_pip(), before);

    disk.grow(64);
    std::string output = run_example(x, example, home.launch(options));
    EXPECT_TRUE(installed_and_ran(output, data / "launcher-kit/tally").has_value()) << output;
}

// A real application's requirements are too large to compile in the start: the start hands over
// before they are compiled, and they are compiled after it, also for a user whose environment
// says that Python writes no compiled files, where nothing else would ever compile them.
TEST_F(VenvExampleTest, CompilesALargeEnvironmentAfterTheHandOver) {
    make_large_wheel(example.path("wheels"), "large", 60, 8 * 1024);
    example.write("requirements.txt", "tally\nlarge\n");
    LaunchOptions options{.env = {{"PYTHONDONTWRITEBYTECODE", "1"}}};
    EXPECT_EQ(installed_and_ran(run_example(x, example, home.launch(options)), home.data()), "1.0");
    wait_for_compiles(home.path());
    fs::path env = home.env();
    EXPECT_TRUE(fs::exists(env / "kit-compiled"));
    fs::path large = fs::directory_iterator(env / "lib")->path() / "site-packages/large";
    std::set<std::string> compiled;
    for (const auto& entry : fs::directory_iterator(large / "__pycache__")) {
        compiled.insert(entry.path().stem().stem().string());
    }
    std::set<std::string> modules;
    for (const auto& entry : fs::directory_iterator(large)) {
        if (entry.path().extension() == ".py") {
            modules.insert(entry.path().stem().string());
        }
    }
    EXPECT_EQ(compiled, modules);
    EXPECT_EQ(run_example(x, example, home.launch(options)), application_lines());
}

// The launcher dies while the watcher waits for the script, as one does when its session ends,
// and another launcher gets its pid: the watcher leaves that one alone. In a pid namespace of
// the test's own, whose first process decides who gets which pid; it prints whether the other
// launcher was spared. The application leaves a program that holds its output, so that the
// watcher is still waiting when the launcher dies, until the namespace ends that program.
TEST_F(VenvExampleTest, LeavesALauncherThatTookTheEndedOnesPidAlone) {
    run_example(x, example, home.launch());
    example.set_application(
        std::string("import subprocess; subprocess.Popen([\"sleep\", \"300\"]); ") +
        then_the_application);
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
named() {
    local p
    for p in $(children 1); do
        [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")" != "$1" ] || echo "$p"
    done
}
ended() { [ "$(field "$(children "$launcher")" 1)" = Z ]; }
gone() { [ ! -e "/proc/$1" ]; }
"$1" >/dev/null &
launcher=$!
within 120 ended
script=$(children "$launcher")
# The watcher, which came to this process when the script ended, once it waits in poll: until
# then it starts processes, which would take pids.
watcher=$(named "bash ./run.sh ")
waiting() {
    local p
    for p in $(children "$watcher"); do
        [[ $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline") == *kit/start/ending.py* &&
            $(cat "/proc/$p/wchan" 2>/dev/null) == *poll* ]] && return 0
    done
    return 1
}
within 10 waiting
kill -STOP "$watcher"
kill -KILL "$launcher"
wait "$launcher" 2>/dev/null
within 10 gone "$script"
echo $((launcher - 1)) >/proc/sys/kernel/ns_last_pid
(cd "$2" && exec "$1" >/dev/null) &
[ $! = "$launcher" ] || { echo "the pid went to another process" >&2; exit 1; }
kill -CONT "$watcher"
kill $(named "sleep 300 ")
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
    EXPECT_NE(read_file(relayed).find("Tally finished\n"), std::string::npos) << read_file(relayed);
}

// pip finds none of the wheels that it needs: the window still leaves, the user is told what
// failed and what to try on the console and on the desktop, the launcher ends, and the next
// start, with the wheels back, installs from the start.
TEST_F(VenvExampleTest, ReportsAFailedInstallAndStartsAfreshNextTime) {
    SessionBus bus;
    NotificationService notifications;
    fs::rename(example.path("wheels"), example.path("away"));
    fs::create_directory(example.path("wheels"));
    // The notice's text holds what the folder's name holds.
    fs::path state = home.path() / "state \\ it's";
    std::string advice =
        "Setup failed while installing the requirements with pip: Could not "
        "find a version that satisfies the requirement tally==1.0 (from "
        "versions: none). Send " +
        (state / "launcher-kit/tally/install.log").string() + " to the application's makers.";
    {
        Launcher launcher(example.dir(), x.name(),
                          home.launch({.env = {{"XDG_STATE_HOME", state.string()}}}));
        Window window = wait_for_viewable_window(x.display(), launcher.pid());
        ASSERT_NE(window, None) << launcher.errors();
        std::optional<Notification> sent = notifications.wait_for_notification();
        ASSERT_TRUE(sent.has_value()) << launcher.output();
        Notification notification = sent.value_or(Notification{});
        EXPECT_EQ(notification.summary, "Tally: setup failed");
        EXPECT_EQ(notification.body, advice);
        // The script waits for the notification's answer, so the window has left while the
        // launcher still runs.
        EXPECT_TRUE(
            wait_until([&] { return map_state(x.display(), window) == MapState::unmapped; }));
        EXPECT_TRUE(launcher.running());
        notifications.answer_all();
        wait_until_ended(launcher);

        std::string output = launcher.output();
        EXPECT_TRUE(output.starts_with("Output: START_PIP_INSTALL\n")) << output;
        EXPECT_TRUE(
            output.ends_with("Output: ERROR: No matching distribution found for tally==1.0\n" +
                             told_after_the_end_marker(advice)))
            << output;
        EXPECT_NE(read_file(state / "launcher-kit/tally/install.log")
                      .find("ERROR: No matching distribution found for tally==1.0"),
                  std::string::npos);
    }
    fs::remove(example.path("wheels"));
    fs::rename(example.path("away"), example.path("wheels"));
    std::string second = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(second, home.data()), "1.0") << second;
}

// A python3 whose library lacks ensurepip, as Debian's and Ubuntu's python3 does without the
// package python3-venv. The kit runs its Python isolated, which this one is not, so that it can
// hide the module.
struct PythonWithoutVenv : Shims {
    PythonWithoutVenv() {
        add("python3",
            "for word; do case $word in -I | -S) ;; *) kept+=(\"$word\") ;; esac; done\n"
            "PYTHONPATH=" +
                path("lib").string() + " exec /usr/bin/python3 \"${kept[@]}\"\n");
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

// The first start on a system whose python3 lacks venv: the user is told which package to
// install, by its name on this system.
TEST_F(VenvExampleTest, NamesThePackageThatVenvNeeds) {
    PythonWithoutVenv python;
    Launcher launcher(example.dir(), x.name(), home.launch({.env = python.env()}));
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(),
              "Output: START_PIP_INSTALL\n"
              "Pip install started...\n"
              "Output: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\n"
              "Output: Setup needs Python's venv module, which this system lacks. Install the "
              "package python3-venv, then start the application again.\n");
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
    EXPECT_EQ(installed_and_ran(output, after / ".local/share/launcher-kit/tally"), "1.0")
        << output;
}

// A copy of run.sh saved with Windows line ends: the window leaves, the author is told why on
// the console and on the desktop, and the launcher ends, as with any other failure.
TEST_F(VenvExampleTest, SaysWhenRunShHasWindowsLineEnds) {
    SessionBus bus;
    NotificationService notifications;
    std::string script = read_file(example.path("run.sh"));
    example.write("run.sh", std::regex_replace(script, std::regex("\n"), "\r\n"));
    Launcher launcher(example.dir(), x.name(), home.launch());
    std::string told =
        "run.sh has Windows line ends (CR LF), which bash cannot run. Save it with "
        "Unix line ends (LF), for example with: dos2unix run.sh";
    std::optional<Notification> sent = notifications.wait_for_notification();
    ASSERT_TRUE(sent.has_value()) << launcher.output();
    EXPECT_EQ(sent.value_or(Notification{}).body, told);
    notifications.answer_all();
    wait_until_ended(launcher);
    EXPECT_EQ(launcher.output(), told_after_the_end_marker(told));
}

// A PATH of every program of the system's but those `hidden`, each a link in a folder of its own.
class PathWithout {
  public:
    explicit PathWithout(const std::set<std::string>& hidden) {
        for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error)) {
                fs::path link = dir_.path() / entry.path().filename();
                if (!hidden.contains(entry.path().filename().string()) && !fs::exists(link)) {
                    fs::create_symlink(entry.path(), link);
                }
            }
        }
    }
    std::map<std::string, std::string> env() const { return {{"PATH", dir_.path().string()}}; }

  private:
    TempDir dir_;
};

// A notification service as a desktop has one: it reads the body as markup, or as plain text,
// or it serves Notify alone and fails the question of what it reads.
struct NoticeService {
    const char* name;
    std::optional<std::vector<std::string>> capabilities;
    bool reads_markup;
};

const NoticeService notice_services[] = {
    {"markup", {{"actions", "body", "body-markup"}}, true},
    {"plain", {{"body", "body-hyperlinks"}}, false},
    {"notify_alone", std::nullopt, false},
};

void PrintTo(const NoticeService& service, std::ostream* out) {
    *out << service.name;
}

// A system without gdbus, or without busctl too: the notice that setup failed still reaches the
// desktop, by the first client that it has, with the application's name in its heading, and its
// body as the service reads it. The heading and the name are plain text to every service.
class NoticeTest : public VenvExampleTest,
                   public testing::WithParamInterface<std::tuple<std::string, NoticeService>> {};

TEST_P(NoticeTest, ReachesTheDesktop) {
    auto [client, service] = GetParam();
    std::set<std::string> hidden;
    for (const char* other : {"gdbus", "busctl"}) {
        if (other == client) {
            break;
        }
        hidden.insert(other);
    }
    PathWithout path(hidden);
    SessionBus bus;
    NotificationService notifications(service.capabilities);
    example.set("app_name", "'R&D <x>'");
    example.set("hand_over", "'R&D <x>'");
    Launcher launcher(example.dir(), x.name(), home.launch({.env = path.env()}));
    std::optional<Notification> sent = notifications.wait_for_notification();
    ASSERT_TRUE(sent.has_value()) << launcher.output();
    Notification notification = sent.value_or(Notification{});
    EXPECT_EQ(notification.app_name, "R&D <x>");
    EXPECT_EQ(notification.summary, "R&D <x>: setup failed");
    EXPECT_EQ(notification.body, std::string("run.sh sets hand_over to '") +
                                     (service.reads_markup ? "R&amp;D &lt;x&gt;" : "R&D <x>") +
                                     "', where it takes kit or application. Send it to the "
                                     "application's makers.");
    notifications.answer_all();
    wait_until_ended(launcher);
}

INSTANTIATE_TEST_SUITE_P(Notice, NoticeTest,
                         testing::Combine(testing::Values<std::string>("gdbus", "busctl", "kit"),
                                          testing::ValuesIn(notice_services)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// What every start runs is apart from what only the author runs: in a folder without kit/check
// and kit/author/, a first start, the compile after its hand-over, a second start, and a start
// whose install fails and that sends its notice by the kit's own client all work. The start
// imports what it needs only when it needs it, so each of them counts.
TEST_F(VenvExampleTest, StartsWithoutWhatOnlyTheAuthorRuns) {
    fs::remove_all(example.path("kit/author"));
    fs::remove(example.path("kit/check"));
    make_large_wheel(example.path("wheels"), "large", 60, 8 * 1024);
    example.write("requirements.txt", "tally\nlarge\n");
    EXPECT_EQ(installed_and_ran(run_example(x, example, home.launch()), home.data()), "1.0");
    wait_for_compiles(home.path());
    EXPECT_TRUE(fs::exists(home.env() / "kit-compiled"));
    EXPECT_EQ(run_example(x, example, home.launch()), application_lines());

    PathWithout path({"gdbus", "busctl"});
    SessionBus bus;
    NotificationService notifications;
    example.write("requirements.txt", "tally\nlarge\nnothere==1.0\n");
    Launcher launcher(example.dir(), x.name(), home.launch({.env = path.env()}));
    std::optional<Notification> sent = notifications.wait_for_notification();
    ASSERT_TRUE(sent.has_value()) << launcher.output();
    std::string body = sent.value_or(Notification{}).body;
    EXPECT_TRUE(body.starts_with("Setup failed while installing the requirements with pip: "))
        << body;
    notifications.answer_all();
    wait_until_ended(launcher);
}

// An application ships the launcher under a name of its own, longer than the 15 characters of a
// process's name: the example still ends it.
TEST_F(VenvExampleTest, EndsALauncherOfAnotherName) {
    TempDir app;
    fs::path renamed = app.path() / "my-application-launcher";
    fs::copy_file(LAUNCHER_PATH, renamed);
    std::string output = run_example(x, example, home.launch({.program = renamed}));
    EXPECT_EQ(installed_and_ran(output, home.data()), "1.0") << output;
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
    EXPECT_EQ(installed_and_ran(output, home.data()), "1.0") << output;
}

// The systems of RHEL 7: bash 4.2 and Python 3.6, each where this machine has it. With either,
// the example installs and runs; and with the setting for an index, which is an empty source
// with the index in the requirements here, so that nothing leaves the loopback, it tells a user
// offline to connect.
struct OldSystem {
    std::string name;
    std::vector<std::string> places;  // where the program may be, the first found is taken
    std::string program;              // what it is on the PATH
};

void PrintTo(const OldSystem& system, std::ostream* out) {
    *out << system.name;
}

class OldSystemTest : public VenvExampleTest, public testing::WithParamInterface<OldSystem> {};

TEST_P(OldSystemTest, InstallsAndTellsAUserOfflineToConnect) {
    const OldSystem& system = GetParam();
    std::optional<fs::path> found;
    for (const std::string& pattern : system.places) {
        std::string place = std::regex_replace(pattern, std::regex("^~"), getenv("HOME"));
        if (fs::exists(place)) {
            found = place;
            break;
        }
    }
    if (!found) {
        GTEST_SKIP() << "this machine has no " << system.name;
    }
    Shims old;
    fs::create_symlink(*found, old.path(system.program));
    std::string output = run_example(x, example, home.launch({.env = old.env()}));
    EXPECT_EQ(installed_and_ran(output, home.data()), "1.0") << output;

    fs::remove_all(home.data());
    example.set("pip_source", "()");
    std::string url = unreachable_index();
    example.write("requirements.txt", "--index-url " + url + "\ntally==1.0\n");
    Launcher offline(example.dir(), x.name(), home.launch({.env = old.env()}));
    wait_until_ended(offline);
    EXPECT_TRUE(offline.output().ends_with(offline_advice(url))) << offline.output();
}

INSTANTIATE_TEST_SUITE_P(
    Rhel7, OldSystemTest,
    testing::Values(
        OldSystem{
            .name = "bash_4_2", .places = {SHARED_DIR "/tools/bash-4.2/bash"}, .program = "bash"},
        OldSystem{.name = "python_3_6",
                  .places = {"/usr/bin/python3.6", "~/.pyenv/versions/3.6.15/bin/python3.6"},
                  .program = "python3"}),
    [](const testing::TestParamInfo<OldSystem>& info) { return info.param.name; });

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
    example.write("app.py", "print(\"Application finished\")\n");
    for (const char* wheel : {"tally", "no-such-package"}) {
        SCOPED_TRACE(wheel);
        example.write("requirements.txt",
                      std::string("--no-index\n--find-links wheels\n") + wheel + "\n");
        Launcher launcher(example.dir(), x.name(), home.launch({.env = system_python}));
        wait_until_ended(launcher);
        std::string output = launcher.output();
        if (std::string(wheel) == "tally") {
            EXPECT_NE(output.find("Output: Application finished\n"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("Output: Setup failed; what went wrong is in "),
                      std::string::npos)
                << output;
        }
    }
}

// Homes as users have them, each started twice: behind a symlink, as on Fedora Silverblue or an
// NFS automount; named in UTF-8 on a system in the C locale, as over ssh with an unknown
// LC_CTYPE, with Python 3.6 too where this machine has it; relative or empty, which the kit
// refuses, making nothing; and named by bytes that are not UTF-8, where Python's tools cannot
// work, which the user is told in text that the launcher and the console can show.
struct HomeCase {
    std::string name;
    std::string home = {};  // below the test's folder; "" for HOME set empty
    std::string told = {};  // what the user is told, "" where the application runs
    bool relative = false;
    bool symlink = false;
    bool c_locale = false;
    bool python_3_6 = false;
    bool app_named_in_utf8 = false;  // the application's folder too
};

void PrintTo(const HomeCase& home, std::ostream* out) {
    *out << home.name;
}

class HomeTest : public VenvExampleTest, public testing::WithParamInterface<HomeCase> {};

TEST_P(HomeTest, StartsOnceInstalledAndThenRuns) {
    const HomeCase& c = GetParam();
    TempDir homes;
    fs::path home = homes.path() / c.home;
    fs::path real = home;
    LaunchOptions options{.env = {{"HOME", home.string()}}};
    if (c.symlink) {
        real = homes.path() / "real";
        fs::create_directory(real);
        fs::create_directory_symlink(real, home);
    } else if (c.home.empty()) {
        options.env.erase("HOME");
        options.wrapper = {"env", "HOME="};
    } else if (c.relative) {
        options.env["HOME"] = c.home;
    } else {
        fs::create_directory(home);
    }
    Shims old;
    if (c.python_3_6) {
        fs::path python = fs::path(getenv("HOME")) / ".pyenv/versions/3.6.15/bin/python3.6";
        if (!fs::exists(python)) {
            GTEST_SKIP() << "this machine has no Python 3.6";
        }
        fs::create_symlink(python, old.path("python3"));
        std::map<std::string, std::string> path = old.env();
        options.env.insert(path.begin(), path.end());
    }
    if (c.c_locale) {
        options.env.insert({{"LC_ALL", "C"}, {"LANG", ""}, {"LC_CTYPE", ""}});
    }
    options = this->home.launch(options);
    std::optional<VenvExample> named;
    if (c.app_named_in_utf8) {
        fs::path parent = homes.path() / "Tally \xc3\x84pp";
        fs::create_directory(parent);
        std::optional<std::string> tmpdir;
        if (const char* set = getenv("TMPDIR")) {
            tmpdir = set;
        }
        setenv("TMPDIR", parent.c_str(), 1);
        named.emplace();
        tmpdir ? setenv("TMPDIR", tmpdir->c_str(), 1) : unsetenv("TMPDIR");
    }
    const VenvExample& app = named ? *named : example;
    std::set<std::string> files = files_in(app.dir().path());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start");
        Launcher launcher(app.dir(), x.name(), options);
        wait_until_ended(launcher);
        std::string output = launcher.output();
        if (!c.told.empty()) {
            std::string told =
                std::regex_replace(c.told, std::regex("HOMES"), homes.path().string());
            EXPECT_EQ(output, told_after_the_end_marker(told));
        } else if (start == 0) {
            EXPECT_EQ(installed_and_ran(output, real / ".local/share/launcher-kit/tally"), "1.0")
                << output;
        } else {
            EXPECT_EQ(output, application_lines());
        }
    }
    files.insert(".launcher-stderr");
    EXPECT_EQ(files_in(app.dir().path()), files);
    if (!c.told.empty() && fs::exists(real / ".local/share/launcher-kit/tally")) {
        EXPECT_EQ(files_in(real / ".local/share/launcher-kit/tally"),
                  std::set<std::string>{"install.lock"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Homes, HomeTest,
    testing::Values(
        HomeCase{.name = "behind_a_symlink", .home = "home", .symlink = true},
        HomeCase{.name = "named_in_utf8_in_the_c_locale", .home = "jos\xc3\xa9", .c_locale = true},
        HomeCase{.name = "named_in_utf8_in_the_c_locale_on_python_3_6",
                 .home = "jos\xc3\xa9",
                 .c_locale = true,
                 .python_3_6 = true},
        HomeCase{.name = "with_an_application_named_in_utf8_in_the_c_locale_on_python_3_6",
                 .home = "home",
                 .c_locale = true,
                 .python_3_6 = true,
                 .app_named_in_utf8 = true},
        HomeCase{.name = "relative",
                 .home = "relative/home",
                 .told = "Setup cannot find your home folder: HOME is 'relative/home', which is "
                         "not a full path. Log in again, or set HOME to your home folder, then "
                         "start the application again.",
                 .relative = true},
        HomeCase{.name = "empty",
                 .home = "",
                 .told = "Setup cannot find your home folder: HOME is empty. Log in again, or set "
                         "HOME to your home folder, then start the application again."},
        HomeCase{
            .name = "named_by_bytes_that_are_not_utf8",
            .home = "a\xff"
                    "b",
            .told =
                "Setup cannot make the application's environment in HOMES/a\\xffb/"
                ".local/share/launcher-kit/tally: Python's tools need a folder whose path is UTF-8 "
                "text, and this one's is not. Rename the folder, or set XDG_DATA_HOME to "
                "another, then start the application again."}),
    [](const testing::TestParamInfo<HomeCase>& info) { return info.param.name; });

// /etc, with a file of the test's own in it, for as long as it lives: an overlay in a mount
// namespace of this test process's own, as SmallDisk's, so that nothing else sees it.
class EtcWith {
  public:
    EtcWith(const std::string& name, const std::string& text) {
        fs::path upper = dir_.path() / "upper";
        fs::path work = dir_.path() / "work";
        mounted_ = unshare(CLONE_NEWNS) == 0 && made_private("/etc") &&
                   mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "mode=0755") == 0 &&
                   fs::create_directory(upper) && fs::create_directory(work) &&
                   (std::ofstream(upper / name) << text).good() &&
                   mount("overlay", "/etc", "overlay", 0,
                         ("lowerdir=/etc,upperdir=" + upper.string() + ",workdir=" + work.string())
                             .c_str()) == 0;
    }
    EtcWith(const EtcWith&) = delete;
    EtcWith& operator=(const EtcWith&) = delete;
    ~EtcWith() {
        umount2("/etc", MNT_DETACH);
        umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    TempDir dir_;
    bool mounted_ = false;
};

// pip's settings of the user's, the machine's or the environment's, each of which made pip
// install elsewhere or refuse to: the kit's pip reads none of them. A mirror that the user's
// PIP_INDEX_URL or pip.conf names, a network setting, still reaches it.
struct PipSettings {
    std::string name;
    std::string variable = {};  // set to the file's path, or its folder's for XDG_CONFIG_*
    std::string text = {};      // of the file, where INDEX is a held index's URL; "" for none
    bool in_etc = false;        // the file is /etc/pip.conf
};

void PrintTo(const PipSettings& settings, std::ostream* out) {
    *out << settings.name;
}

class PipSettingsTest : public VenvExampleTest, public testing::WithParamInterface<PipSettings> {};

TEST_P(PipSettingsTest, InstallAsTheKitSays) {
    const PipSettings& settings = GetParam();
    TempDir config;
    std::optional<HeldIndex> index;
    LaunchOptions options;
    std::optional<EtcWith> etc;
    auto from_index = [&]() -> const HeldIndex& {
        const HeldIndex& held = index.emplace(example.path("wheels"));
        held.go();
        example.set("pip_source", "()");
        return held;
    };
    if (settings.in_etc) {
        etc.emplace("pip.conf", settings.text);
        if (!etc->mounted()) {
            GTEST_SKIP() << "this test cannot mount an overlay on /etc: " << std::strerror(errno);
        }
    } else if (settings.variable == "PIP_INDEX_URL") {
        options.env[settings.variable] = from_index().url();
    } else {
        if (settings.text.find("INDEX") != std::string::npos) {
            from_index();
        }
        fs::path file = config.path() / "pip/pip.conf";
        fs::create_directories(file.parent_path());
        std::string text =
            std::regex_replace(settings.text, std::regex("HERE"), config.path().string());
        std::ofstream(file) << std::regex_replace(text, std::regex("INDEX"),
                                                  index ? index->url() : "");
        options.env[settings.variable] =
            (settings.variable.starts_with("XDG_CONFIG_") ? file.parent_path().parent_path() : file)
                .string();
    }
    std::string first = run_example(x, example, home.launch(options));
    EXPECT_EQ(installed_and_ran(first, home.data()), "1.0") << first;
    EXPECT_EQ(run_example(x, example, home.launch(options)), application_lines());
}

INSTANTIATE_TEST_SUITE_P(
    Pip, PipSettingsTest,
    testing::Values(PipSettings{.name = "user_in_PIP_CONFIG_FILE",
                                .variable = "PIP_CONFIG_FILE",
                                .text = "[install]\nuser = yes\n"},
                    PipSettings{.name = "target_in_PIP_CONFIG_FILE",
                                .variable = "PIP_CONFIG_FILE",
                                .text = "[install]\ntarget = HERE/elsewhere\n"},
                    PipSettings{.name = "require_hashes_in_PIP_CONFIG_FILE",
                                .variable = "PIP_CONFIG_FILE",
                                .text = "[install]\nrequire-hashes = yes\n"},
                    PipSettings{.name = "user_in_XDG_CONFIG_DIRS",
                                .variable = "XDG_CONFIG_DIRS",
                                .text = "[install]\nuser = yes\n"},
                    PipSettings{.name = "user_in_etc_pip_conf",
                                .text = "[install]\nuser = yes\n",
                                .in_etc = true},
                    PipSettings{.name = "a_mirror_in_PIP_INDEX_URL", .variable = "PIP_INDEX_URL"},
                    PipSettings{.name = "a_mirror_in_the_users_pip_conf",
                                .variable = "XDG_CONFIG_HOME",
                                .text = "[global]\nindex-url = INDEX\n"}),
    [](const testing::TestParamInfo<PipSettings>& info) { return info.param.name; });

// The kit saved with Windows line ends, whole as git's autocrlf leaves it, or one file of it: the
// window leaves, the author is told which file and what to do, and the launcher ends.
TEST_F(VenvExampleTest, SaysWhenTheKitHasWindowsLineEnds) {
    for (const std::string converted : {"", "setup.sh", "start/telling.sh"}) {
        SCOPED_TRACE(converted.empty() ? "the whole kit" : converted);
        VenvExample app;
        for (const auto& entry : fs::recursive_directory_iterator(app.path("kit"))) {
            if (entry.is_regular_file() &&
                (converted.empty() || entry.path() == app.path("kit") / converted)) {
                std::string text = read_file(entry.path());
                std::ofstream(entry.path()) << std::regex_replace(text, std::regex("\n"), "\r\n");
            }
        }
        Launcher launcher(app.dir(), x.name(), home.launch());
        wait_until_ended(launcher);
        EXPECT_EQ(launcher.output(),
                  told_after_the_end_marker(
                      "The kit's files have Windows line ends (CR LF), which bash cannot run: "
                      "kit/" +
                      (converted.empty() ? std::string("check") : converted) +
                      " is the first. Save them with Unix line ends (LF), for example with: "
                      "find kit -type f -exec dos2unix {} +"));
    }
}

// What authors write in run.sh before set_up_and_start, in their own way: the kit runs as it
// does without it, and ends the launcher.
struct AuthorsLines {
    std::string name;
    std::string lines;
};

void PrintTo(const AuthorsLines& lines, std::ostream* out) {
    *out << lines.name;
}

class AuthorsLinesTest : public VenvExampleTest,
                         public testing::WithParamInterface<AuthorsLines> {};

TEST_P(AuthorsLinesTest, LeaveTheKitWorking) {
    std::string script = read_file(example.path("run.sh"));
    size_t call = script.rfind("\nset_up_and_start");
    ASSERT_NE(call, std::string::npos);
    example.write("run.sh",
                  script.substr(0, call + 1) + GetParam().lines + script.substr(call + 1));
    std::string output = run_example(x, example, home.launch());
    EXPECT_EQ(installed_and_ran(output, home.data()), "1.0") << output;
}

INSTANTIATE_TEST_SUITE_P(
    RunSh, AuthorsLinesTest,
    testing::Values(AuthorsLines{"its_own_IFS", "IFS=$'\\n\\t'\n"},
                    AuthorsLines{"its_output_through_tee", "exec > >(tee -a \"$HOME/run.log\")\n"},
                    AuthorsLines{"lines_that_strict_mode_would_end",
                                 "[ -z \"$a_variable_that_no_one_set\" ]\ntries=0\n((tries++))\n"
                                 "found=$(grep -s nothing /dev/null)\n"},
                    AuthorsLines{"its_own_shell_options", "set -fC\nshopt -s failglob\n"},
                    AuthorsLines{"its_own_exit_trap", "trap 'rm -f \"$HOME/run.tmp\"' EXIT\n"}),
    [](const testing::TestParamInfo<AuthorsLines>& info) { return info.param.name; });

// The launcher is killed while a program that the application left writes to its output, more
// than a pipe holds: the program is told that no one reads, as it would be without the kit, and
// ends, rather than wait for ever for a reader.
TEST_F(VenvExampleTest, LetsAProgramThatTheApplicationLeftEndOnceTheLauncherIsGone) {
    run_example(x, example, home.launch());
    example.write("flood.sh", std::string(wait_for_function) +
                                  "wait_for go\nhead -c 100000000 /dev/zero\necho $? >flooded\n");
    example.set_application(
        std::string("import subprocess; subprocess.Popen([\"bash\", \"flood.sh\"]); ") +
        then_the_application);
    Launcher launcher(example.dir(), x.name(), home.launch());
    ASSERT_TRUE(launcher.wait_for_output("Output: Tally finished\n", install_limit));
    // Once the script has ended, and started its watcher.
    ASSERT_TRUE(wait_until([&] { return is_zombie(children_of(launcher.pid()).at(0)); }));
    ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
    EXPECT_EQ(launcher.wait(), 128 + SIGKILL);
    example.dir().touch("go");
    EXPECT_TRUE(wait_until([&] { return fs::exists(example.path("flooded")); }, 30s));
    EXPECT_EQ(read_file(example.path("flooded")), std::to_string(128 + SIGPIPE) + "\n");
}

// A signal ends the application, or every process of the start, as a logout or a closed terminal
// does. One that asks them to end, as a logout, a kill or a Ctrl-C sends, is no failure: the
// launcher ends without a word, the install log says how the start ended, and what the install
// half made is gone. A crash is told, in the kit's words alone: bash's of its child reach no one.
enum class Reached { application, start_installing, start_running };

struct EndingSignal {
    std::string name;
    int number;
    bool failure;
    Reached reached = Reached::application;
};

std::string test_name(const EndingSignal& signal) {
    switch (signal.reached) {
        case Reached::start_installing:
            return signal.name + "_to_the_start_installing";
        case Reached::start_running:
            return signal.name + "_to_the_start_running";
        default:
            return signal.name;
    }
}

void PrintTo(const EndingSignal& signal, std::ostream* out) {
    *out << test_name(signal);
}

class EndingSignalTest : public VenvExampleTest,
                         public testing::WithParamInterface<EndingSignal> {};

TEST_P(EndingSignalTest, IsAFailureOnlyForACrash) {
    const EndingSignal& ending = GetParam();
    std::optional<HeldIndex> index;
    if (ending.reached == Reached::start_installing) {
        index.emplace(example.path("wheels"));
        example.set("pip_source", index->pip_source());
    } else {
        run_example(x, example, home.launch());
    }
    SessionBus bus;
    NotificationService notifications;
    std::string signal_number = std::to_string(ending.number);
    example.set_application(
        ending.reached == Reached::application
            ? "import os; print(\"Tally ends\"); os.kill(os.getpid(), " + signal_number + ")"
            : std::string("import time; print(\"Tally ends\"); time.sleep(60)"));
    Launcher launcher(example.dir(), x.name(), home.launch());
    if (ending.reached != Reached::application) {
        ASSERT_TRUE(ending.reached == Reached::start_installing
                        ? wait_until([&] { return index->holding(); }, install_limit)
                        : launcher.wait_for_output("Output: Tally ends\n", install_limit))
            << launcher.output();
        // The launcher leads a group of its own, which holds the script and all it started.
        ASSERT_EQ(kill(-launcher.pid(), ending.number), 0);
    }
    std::optional<Notification> sent =
        notifications.wait_for_notification(ending.failure ? 10s : 2s);
    notifications.answer_all();
    std::string ended = "\nThis start was ended by SIG" + ending.name + " at ";
    fs::path log = home.state() / "install.log";
    if (ending.reached == Reached::application) {
        wait_until_ended(launcher);
    } else {
        EXPECT_EQ(launcher.wait(), 128 + ending.number);
        // The script outlives the launcher, until it has written how it ended.
        EXPECT_TRUE(
            wait_until([&] { return read_file(log).find(ended) != std::string::npos; }, 10s))
            << read_file(log);
    }
    std::string output = launcher.output();
    EXPECT_EQ(output.find("Error: "), std::string::npos) << output;
    if (ending.reached != Reached::start_installing) {
        EXPECT_TRUE(output.starts_with(
            application_lines().substr(0, application_lines().find("Output: Tally 1.0 started")) +
            "Output: Tally ends\n"))
            << output;
    }
    EXPECT_EQ(sent.has_value(), ending.failure) << output;
    EXPECT_EQ(output.find("The application stopped with an error") != std::string::npos,
              ending.failure)
        << output;
    if (ending.reached == Reached::application) {
        EXPECT_EQ(read_file(log).find("This start was ended"), std::string::npos);
    }
    if (ending.reached == Reached::start_installing) {
        EXPECT_EQ(home.environments().size(), 0u);
        EXPECT_EQ(home.folders(), std::set<std::string>{"pip"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignalTest,
    testing::Values(EndingSignal{"TERM", SIGTERM, false}, EndingSignal{"HUP", SIGHUP, false},
                    EndingSignal{"INT", SIGINT, false}, EndingSignal{"SEGV", SIGSEGV, true},
                    EndingSignal{"TERM", SIGTERM, false, Reached::start_installing},
                    EndingSignal{"HUP", SIGHUP, false, Reached::start_installing},
                    EndingSignal{"INT", SIGINT, false, Reached::start_installing},
                    EndingSignal{"TERM", SIGTERM, false, Reached::start_running},
                    EndingSignal{"HUP", SIGHUP, false, Reached::start_running},
                    EndingSignal{"INT", SIGINT, false, Reached::start_running}),
    [](const testing::TestParamInfo<EndingSignal>& info) { return test_name(info.param); });

// A fault of the kit's own, here a file where its folder of pip should be: the user is asked to
// send the install log, which holds the fault's traceback.
TEST_F(VenvExampleTest, KeepsTheTracebackOfItsOwnFaultInTheLogThatItNames) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "pip").flush();
    Launcher launcher(example.dir(), x.name(), home.launch());
    wait_until_ended(launcher);
    fs::path log = home.state() / "install.log";
    EXPECT_NE(launcher.output().find(
                  told_after_the_end_marker("Setup stopped at a fault of its own. Send " +
                                            log.string() + " to the application's makers.")),
              std::string::npos)
        << launcher.output();
    std::string logged = fs::exists(log) ? read_file(log) : "";
    EXPECT_NE(logged.find("Setup's own fault, at "), std::string::npos) << logged;
    EXPECT_NE(logged.find("Traceback (most recent call last):"), std::string::npos) << logged;
}

// The session ends while the install runs: its display goes away. The launcher ends with it,
// and the script and all it started end once they have nothing to tell it; the next start, on
// another display, runs the application.
TEST(VenvExampleSessionTest, EndsWithTheSessionAndStartsAfreshNextTime) {
    VenvExample example;
    Home home;
    HeldIndex index(example.path("wheels"));
    example.set("pip_source", index.pip_source());
    {
        std::optional<XServer> session(std::in_place);
        Launcher launcher(example.dir(), session->name(), home.launch());
        ASSERT_NE(wait_for_viewable_window(session->display(), launcher.pid()), None);
        ASSERT_TRUE(wait_until([&] { return index.holding(); }, install_limit))
            << launcher.output();
        session.reset();
        EXPECT_TRUE(wait_until([&] { return !launcher.running(); }));
        EXPECT_EQ(launcher.wait(), 1);
        index.go();
        std::vector<std::string> left;
        EXPECT_TRUE(wait_until(
            [&] {
                left = still_running();
                std::erase_if(left, [&](const std::string& process) {
                    return process.starts_with(std::to_string(index.pid()) + " ");
                });
                return left.empty();
            },
            install_limit))
            << testing::PrintToString(left);
    }
    XServer next;
    std::string output = run_example(next, example, home.launch());
    EXPECT_TRUE(output == application_lines() ||
                installed_and_ran(output, home.data()) == std::optional<std::string>("1.0"))
        << output;
}

}  // namespace
