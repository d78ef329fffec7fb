// The launcher run by a test: its directory, its environment, and its standard output read on
// a thread of the harness.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// `fd`, made non-blocking if asked: the mode belongs to the pipe end, which the launcher then gets
// as its stdout in that mode, as from a parent that left it so.
int nonblocking_if(bool nonblocking, int fd) {
    if (nonblocking) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

std::vector<std::string> launcher_argv(const LaunchOptions& options) {
    std::vector<std::string> argv = options.wrapper;
    argv.push_back(options.program);
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    return argv;
}

std::map<std::string, std::string> launcher_environment(
    const std::string& display, std::map<std::string, std::string> changes) {
    // emplace leaves a name that is already there, so a test's own value wins over these defaults.
    // An empty value makes Child remove the variable.
    changes.emplace("DISPLAY", display);
    changes.emplace("LANG", "C.UTF-8");
    changes.emplace("LC_ALL", "");
    changes.emplace("WAYLAND_DISPLAY", "");
    // No accessibility bus runs on a private X server; looking for one only adds warnings.
    changes.emplace("NO_AT_BRIDGE", "1");
    return changes;
}

// A figure of /proc/PID/status, such as "VmHWM:", in KiB; -1 if there is none.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            // stol skips the blanks before the number and stops at the unit: "VmRSS:   2048 kB"
            // gives 2048.
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

}  // namespace

void Digest::add(std::string_view bytes) {
    lines += std::count(bytes.begin(), bytes.end(), '\n');
    for (char byte : bytes) {
        // Where char is signed, a byte above 127 would without the cast be sign-extended and
        // change the upper bits of the hash too.
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
    }
}

ScriptDir::ScriptDir(const std::string& script) {
    // The trap is set before anything else, so that the mark is made on an early exit too, such as
    // wait_for giving up.
    std::ofstream(path() / "run.sh") << "trap ': > .finished' EXIT\n"
                                     << wait_for_function << script;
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

// Members are initialised in the order the class declares them: the pipe and the stderr file must
// stand before child_, which takes their descriptors.
Launcher::Launcher(const ScriptDir& dir, const std::string& display, LaunchOptions options)
    : stderr_path_(dir.path() / ".launcher-stderr"),
      stderr_fd_(open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
      child_(launcher_argv(options), launcher_environment(display, std::move(options.env)),
             dir.path(),
             {.out = nonblocking_if(options.slow_nonblocking_output, output_pipe_.write),
              .err = stderr_fd_,
              .closed = options.closed_descriptor}) {
    // While the harness held a write end of its own, the reader would never see the pipe end.
    close(output_pipe_.write);
    close(stderr_fd_);
    reader_ = std::thread(
        [this, slowly = options.slow_nonblocking_output, digest = options.digest_output] {
            read_output(output_pipe_.read, slowly, digest);
        });
}

Launcher::~Launcher() {
    // The reader uses the members, and a thread still joinable at its destruction would terminate
    // the test process. child_ ends the launcher afterwards.
    close_output();
}

void Launcher::read_output(int fd, bool slowly, bool digest) {
    char buffer[65536];
    // A slow reader takes a few KiB a millisecond, less than the launcher writes.
    size_t most = slowly ? 4096 : sizeof buffer;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The time limit lets the thread notice closing_ even while the launcher writes nothing.
        poll(&ready, 1, 20);
        {
            std::lock_guard lock(mutex_);
            if (closing_) {
                return;
            }
        }
        // A hang-up sets revents as well, so the read below still runs, takes what is left and at
        // last returns 0.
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

bool Launcher::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            std::lock_guard lock(mutex_);
            return output_.find(text) != std::string::npos;
        },
        limit);
}

bool Launcher::has_no_children() const {
    return !has_children(child_.pid());
}

bool Launcher::wait_for_script_end(const ScriptDir& dir) {
    // Either alone is too early: the mark is made while the shell still runs, and there are no
    // children before the script starts either.
    return wait_until([&] { return dir.script_finished() && has_no_children(); });
}

std::string Launcher::stop() {
    child_.kill(SIGTERM);
    child_.wait();
    // closing_ is not set yet, so the reader goes on to the end of the pipe and takes what the
    // launcher wrote last.
    if (reader_.joinable()) {
        reader_.join();  // the pipe has ended with the launcher
    }
    close_output();
    return output();
}

void Launcher::close_output() {
    {
        // The lock must be released before the join, as the reader takes it to see closing_.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    // Closed only once the reader is gone, so that it cannot poll a number since given to another
    // file. The -1 makes a second call, as from the destructor after stop(), do nothing here.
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
        // Descriptor 1 is left out as the launcher's stdout. One closed since the listing gives an
        // empty target through `error` and is not counted.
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
