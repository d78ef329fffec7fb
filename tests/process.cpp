// Starting, ending and reaping the programs a test starts, and the end of whatever they leave.
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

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

// The parent of the process whose /proc entry this is, if it is one.
std::optional<pid_t> parent_pid(const fs::path& entry) {
    if (entry.filename().string().find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    std::string line = read_file(entry / "stat");
    if (line.empty()) {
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

// The test process's children, their children and so on.
std::vector<pid_t> descendants() {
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
};

const testing::Environment* const end_everything =
    testing::AddGlobalTestEnvironment(new EndEverything);

}  // namespace

// Not through a stream: the /proc files of a process that ends meanwhile fail to read, which a
// stream reports by throwing.
std::string read_file(const fs::path& path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buffer[65536];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            content.append(buffer, count);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return content;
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

std::vector<std::string> still_running() {
    // What ended and came to the test process, its subreaper, is reaped first.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<std::string> running;
    for (pid_t pid : descendants()) {
        std::string command = read_file(fs::path("/proc") / std::to_string(pid) / "comm");
        running.push_back(std::to_string(pid) + " " + command.substr(0, command.find('\n')));
    }
    return running;
}

bool has_children(pid_t pid) {
    return !children_of(pid).empty();
}

std::vector<std::string> mapped_gl_libraries(pid_t pid) {
    std::string maps = read_file(fs::path("/proc") / std::to_string(pid) / "maps");
    std::vector<std::string> mapped;
    for (const char* library : {"/libGL.", "/libGLX", "/libEGL", "/libGLdispatch"}) {
        if (maps.find(library) != std::string::npos) {
            mapped.emplace_back(library);
        }
    }
    return mapped;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (parent_pid(entry.path()) == pid) {
            children.push_back(std::stoi(entry.path().filename()));
        }
    }
    return children;
}

bool is_zombie(pid_t pid) {
    std::string line = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0;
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
