// Before X11, whose macros clash with its names.
#include <gtest/gtest.h>

#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The test process's own environment with `changes` applied; an empty value removes a variable.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : env) {
        result.push_back(name + "=" + value);
    }
    return result;
}

int x_error_handler(Display*, XErrorEvent*) {
    return 0;
}

std::optional<long> cardinal_property(Display* display, Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    Atom atom = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<long> value;
    if (count == 1 && format == 32) {
        value = *reinterpret_cast<long*>(data);
    }
    XFree(data);
    return value;
}

Window find_in_tree(Display* display, Window parent, pid_t pid) {
    Window root_return;
    Window parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
        return None;
    }
    Window found = None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        if (cardinal_property(display, children[i], "_NET_WM_PID") == pid &&
            window_title(display, children[i]) == "Please Wait") {
            found = children[i];
        } else {
            found = find_in_tree(display, children[i], pid);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// The program's path, looked up on the test's own PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* search_path = std::getenv("PATH");
    std::istringstream path(search_path != nullptr ? search_path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(path, directory, ':')) {
        fs::path candidate = fs::path(directory) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " is not on PATH");
}

// `fd`, made non-blocking if asked: the mode belongs to the pipe end, which the launcher then gets
// as its stdout in that mode, as from a parent that left it so.
int nonblocking_if(bool nonblocking, int fd) {
    if (nonblocking) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

std::vector<std::string> launcher_argv(const fs::path& program,
                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::map<std::string, std::string> launcher_environment(
    const std::string& display, std::map<std::string, std::string> changes) {
    changes.emplace("DISPLAY", display);
    changes.emplace("LANG", "C.UTF-8");
    changes.emplace("LC_ALL", "");
    changes.emplace("WAYLAND_DISPLAY", "");
    // No accessibility bus runs on a private X server; looking for one only adds warnings.
    changes.emplace("NO_AT_BRIDGE", "1");
    return changes;
}

// The parent of the process whose /proc entry this is, if it is one.
std::optional<pid_t> parent_pid(const fs::path& entry) {
    if (entry.filename().string().find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::ifstream stat(entry / "stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return std::nullopt;
    }
    // The command name in parentheses may hold anything; the parent's pid is the second field
    // after it.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    if (!(fields >> state >> parent)) {
        return std::nullopt;
    }
    return parent;
}

// A figure of /proc/PID/status, such as "VmHWM:", in KiB; -1 if there is none.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

// Every process that a test starts ends with the test process: it adopts whatever its children
// leave behind, and at its end ends and reaps all that is left.
class EndEverything : public testing::Environment {
  public:
    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        for (std::vector<pid_t> left = descendants(); !left.empty(); left = descendants()) {
            for (pid_t pid : left) {
                ::kill(pid, SIGKILL);
            }
            while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
        }
    }

  private:
    // The test process's children, their children and so on.
    static std::vector<pid_t> descendants() {
        std::multimap<pid_t, pid_t> children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            if (std::optional<pid_t> parent = parent_pid(entry.path())) {
                children.emplace(*parent, std::stoi(entry.path().filename()));
            }
        }
        std::vector<pid_t> found{getpid()};
        for (size_t i = 0; i < found.size(); ++i) {
            auto [first, last] = children.equal_range(found[i]);
            for (auto it = first; it != last; ++it) {
                found.push_back(it->second);
            }
        }
        found.erase(found.begin());
        return found;
    }
};

const testing::Environment* const end_everything =
    testing::AddGlobalTestEnvironment(new EndEverything);

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Digest::add(std::string_view bytes) {
    lines += std::count(bytes.begin(), bytes.end(), '\n');
    for (char byte : bytes) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Pipe::Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    read = ends[0];
    write = ends[1];
}

std::string Pipe::first_line(const std::string& writer) {
    close(write);
    std::string line;
    char c;
    while (::read(read, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    close(read);
    if (line.empty()) {
        throw std::runtime_error(writer + " did not start");
    }
    return line;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& directory, Descriptors descriptors) {
    std::string program = find_program(argv[0]);
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> arg_pointers = c_strings(args);
    std::vector<char*> env_pointers = c_strings(environment);
    pid_t test = getpid();
    // fork and exec rather than posix_spawn, which leaves glibc's internal signals ignored in
    // a child of a threaded program: the program starts as from a terminal.
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int nothing = open("/dev/null", O_RDWR);
        int err = descriptors.err == discarded ? nothing : descriptors.err;
        if (nothing < 0 || dup2(nothing, 0) < 0 || chdir(directory.c_str()) != 0 ||
            (descriptors.out >= 0 && dup2(descriptors.out, 1) < 0) ||
            (err >= 0 && dup2(err, 2) < 0) ||
            (descriptors.extra >= 0 && dup2(descriptors.extra, 3) < 0)) {
            _exit(127);
        }
        close_range(descriptors.extra >= 0 ? 4 : 3, ~0u, 0);
        if (descriptors.closed >= 0) {
            close(descriptors.closed);
        }
        execve(program.c_str(), arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    // Set on both sides, so that the group exists whichever of the two runs first.
    setpgid(pid_, pid_);
}

Child::~Child() {
    ::kill(-pid_, SIGKILL);
    wait();
    // What the program started and left behind has come to the test process, its subreaper.
    while (waitpid(-pid_, nullptr, 0) > 0 || errno == EINTR) {
    }
}

bool Child::running() {
    if (status_) {
        return false;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !status_;
}

int Child::wait() {
    if (!status_) {
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
}

void Child::kill(int signal) {
    if (!status_) {
        ::kill(pid_, signal);
    }
}

XServer::XServer()
    : server_({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
              ".", {.err = discarded, .extra = ready_.write}) {
    name_ = ":" + ready_.first_line("Xvfb");
    XSetErrorHandler(x_error_handler);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + name_);
    }
}

SessionBus::SessionBus()
    : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
              {{"XDG_RUNTIME_DIR", runtime_.path()}}, ".",
              {.err = discarded, .extra = ready_.write}) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ready_.first_line("dbus-daemon").c_str(), 1);
}

XServer::~XServer() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ScriptDir::ScriptDir(const std::string& script) {
    std::ofstream(path() / "run.sh")
        << "trap ': > .finished' EXIT\n"
        << "wait_for() { until [ -e \"$1\" ]; do ((SECONDS < 60)) || exit 1; sleep 0.01; done; }\n"
        << script;
}

bool ScriptDir::script_finished() const {
    return exists(".finished");
}

void ScriptDir::touch(const std::string& name) const {
    std::ofstream(path() / name).flush();
}

bool ScriptDir::exists(const std::string& name) const {
    return fs::exists(path() / name);
}

Launcher::Launcher(const ScriptDir& dir, const std::string& display, LaunchOptions options)
    : stderr_path_(dir.path() / ".launcher-stderr"),
      stderr_fd_(open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
      child_(launcher_argv(options.program, options.arguments),
             launcher_environment(display, std::move(options.env)), dir.path(),
             {.out = nonblocking_if(options.slow_nonblocking_output, output_pipe_.write),
              .err = stderr_fd_,
              .closed = options.closed_descriptor}) {
    close(output_pipe_.write);
    close(stderr_fd_);
    reader_ = std::thread(
        [this, slowly = options.slow_nonblocking_output, digest = options.digest_output] {
            read_output(output_pipe_.read, slowly, digest);
        });
}

Launcher::~Launcher() {
    close_output();
}

void Launcher::read_output(int fd, bool slowly, bool digest) {
    char buffer[65536];
    // A slow reader takes a few KiB a millisecond, less than the launcher writes.
    size_t most = slowly ? 4096 : sizeof buffer;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, 20);
        {
            std::lock_guard lock(mutex_);
            if (closing_) {
                return;
            }
        }
        if (ready.revents == 0) {
            continue;
        }
        ssize_t count = read(fd, buffer, most);
        if (count <= 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (digest) {
                digest_.add(std::string_view(buffer, count));
            } else {
                output_.append(buffer, count);
            }
        }
        if (slowly) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

std::string Launcher::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

Digest Launcher::output_digest() {
    std::lock_guard lock(mutex_);
    return digest_;
}

bool Launcher::wait_for_output(const std::string& text) {
    return wait_until([&] {
        std::lock_guard lock(mutex_);
        return output_.find(text) != std::string::npos;
    });
}

bool Launcher::has_no_children() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (parent_pid(entry.path()) == child_.pid()) {
            return false;
        }
    }
    return true;
}

bool Launcher::wait_for_script_end(const ScriptDir& dir) {
    return wait_until([&] { return dir.script_finished() && has_no_children(); });
}

std::string Launcher::stop() {
    child_.kill(SIGTERM);
    child_.wait();
    if (reader_.joinable()) {
        reader_.join();  // the pipe has ended with the launcher
    }
    close_output();
    return output();
}

void Launcher::close_output() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (output_pipe_.read >= 0) {
        close(output_pipe_.read);
        output_pipe_.read = -1;
    }
}

std::string Launcher::errors() const {
    return read_file(stderr_path_);
}

long Launcher::peak_memory_kib() const {
    return status_kib(child_.pid(), "VmHWM:");
}

long Launcher::resident_memory_kib() const {
    return status_kib(child_.pid(), "VmRSS:");
}

int Launcher::pipe_descriptors() const {
    int pipes = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path("/proc") / std::to_string(child_.pid()) / "fd")) {
        std::error_code error;
        pipes += entry.path().filename() != "1" &&
                 fs::read_symlink(entry.path(), error).string().starts_with("pipe:");
    }
    return pipes;
}

std::string Launcher::descriptor_target(int fd) const {
    std::error_code error;
    return fs::read_symlink(
               fs::path("/proc") / std::to_string(child_.pid()) / "fd" / std::to_string(fd), error)
        .string();
}

Window find_window(Display* display, pid_t pid) {
    return find_in_tree(display, DefaultRootWindow(display), pid);
}

Window wait_for_viewable_window(Display* display, pid_t pid) {
    Window window = None;
    wait_until([&] {
        window = find_window(display, pid);
        return window != None && map_state(display, window) == MapState::viewable;
    });
    return window;
}

MapState map_state(Display* display, Window window) {
    XWindowAttributes attributes;
    XSync(display, False);
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        return MapState::missing;
    }
    return attributes.map_state == IsViewable ? MapState::viewable : MapState::unmapped;
}

Size window_size(Display* display, Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    return {attributes.width, attributes.height};
}

std::string window_title(Display* display, Window window) {
    Atom type;
    int format;
    unsigned long count;
    unsigned long after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 256,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &count, &after, &data) != Success ||
        data == nullptr) {
        return {};
    }
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
}

std::vector<unsigned long> window_pixels(Display* display, Window window) {
    Size size = window_size(display, window);
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, window, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            pixels.push_back(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return pixels;
}

void send_close_request(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}
