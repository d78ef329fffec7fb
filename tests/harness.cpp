#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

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

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& directory, int stdout_fd, int stderr_fd, int extra_fd) {
    std::string program = find_program(argv[0]);
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> arg_pointers = c_strings(args);
    std::vector<char*> env_pointers = c_strings(environment);
    // fork and exec rather than posix_spawn, which leaves glibc's internal signals ignored in
    // a child of a threaded program: the program starts as from a terminal.
    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int nothing = open("/dev/null", O_RDONLY);
        if (nothing < 0 || dup2(nothing, 0) < 0 || chdir(directory.c_str()) != 0 ||
            (stdout_fd >= 0 && dup2(stdout_fd, 1) < 0) ||
            (stderr_fd >= 0 && dup2(stderr_fd, 2) < 0)) {
            _exit(127);
        }
        if (extra_fd >= 0 && dup2(extra_fd, 3) < 0) {
            _exit(127);
        }
        close_range(extra_fd >= 0 ? 4 : 3, ~0u, 0);
        execve(program.c_str(), arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
}

Child::~Child() {
    if (running()) {
        kill(SIGKILL);
    }
    wait();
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

XServer::XServer() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // Xvfb writes the display number it chose to the descriptor given, once it accepts clients.
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                             "-screen", "0", "1024x768x24"},
                    std::map<std::string, std::string>{}, ".", -1, quiet, ready[1]);
    close(quiet);
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    close(ready[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
    XSetErrorHandler(x_error_handler);
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + name_);
    }
}

XServer::~XServer() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

ScriptDir::ScriptDir() {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

ScriptDir::ScriptDir(const std::string& script) : ScriptDir() {
    std::ofstream(path_ / "run.sh") << "trap ': > .finished' EXIT\n" << script;
}

ScriptDir::~ScriptDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bool ScriptDir::script_finished() const {
    return exists(".finished");
}

void ScriptDir::touch(const std::string& name) const {
    std::ofstream(path_ / name).flush();
}

bool ScriptDir::exists(const std::string& name) const {
    return fs::exists(path_ / name);
}

Launcher::Launcher(const ScriptDir& dir, const std::string& display,
                   std::map<std::string, std::string> env_changes,
                   const std::vector<std::string>& arguments, const fs::path& program)
    : stderr_path_(dir.path() / ".launcher-stderr") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    env_changes.emplace("DISPLAY", display);
    env_changes.emplace("LANG", "C.UTF-8");
    env_changes.emplace("LC_ALL", "");
    env_changes.emplace("WAYLAND_DISPLAY", "");
    // No accessibility bus runs on a private X server; looking for one only adds warnings.
    env_changes.emplace("NO_AT_BRIDGE", "1");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_.emplace(argv, env_changes, dir.path(), out[1], err);
    close(out[1]);
    close(err);
    read_fd_ = out[0];
    reader_ = std::thread([this] { read_output(read_fd_); });
}

Launcher::~Launcher() {
    child_.reset();
    close_output();
}

void Launcher::read_output(int fd) {
    char buffer[65536];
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
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            return;
        }
        std::lock_guard lock(mutex_);
        output_.append(buffer, count);
    }
}

std::string Launcher::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

bool Launcher::wait_for_output(const std::string& text) {
    return wait_until([&] {
        std::lock_guard lock(mutex_);
        return output_.find(text) != std::string::npos;
    });
}

bool Launcher::has_no_children() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // The command name in parentheses may hold anything; the parent's pid is the second
        // field after it.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == child_->pid()) {
            return false;
        }
    }
    return true;
}

bool Launcher::wait_for_script_end(const ScriptDir& dir) {
    return wait_until([&] { return dir.script_finished() && has_no_children(); });
}

std::string Launcher::stop() {
    child_->kill(SIGTERM);
    child_->wait();
    if (reader_.joinable()) {
        reader_.join();  // the pipe has ended with the launcher
        close(read_fd_);
        read_fd_ = -1;
    }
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
    if (read_fd_ >= 0) {
        close(read_fd_);
        read_fd_ = -1;
    }
}

std::string Launcher::errors() const {
    std::ifstream in(stderr_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long Launcher::peak_memory_kib() const {
    std::ifstream status(fs::path("/proc") / std::to_string(child_->pid()) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

int Launcher::pipe_descriptors() const {
    int pipes = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path("/proc") / std::to_string(child_->pid()) / "fd")) {
        std::error_code error;
        pipes += entry.path().filename() != "1" &&
                 fs::read_symlink(entry.path(), error).string().starts_with("pipe:");
    }
    return pipes;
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
