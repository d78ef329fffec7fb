// Starts a program and reports when a given line first comes out on its stdout, and when it ends.
//
//   linewatch [--line TEXT] [--copy FILE] [--limit SECONDS] [--leave] -- PROGRAM [ARGUMENT...]
//
// Prints "line_ms T", the milliseconds from just before the program's exec to the first read that
// brings a line equal to TEXT, as soon as it comes; then, once the program has ended, "exit_ms T"
// and "status N" (128 + the signal where a signal ended it). What the program writes is appended
// to FILE, or dropped: each line of its stdout after the milliseconds at which it began to come,
// its stderr as it is. Whatever the outcome, every process that the program started and left is
// ended before linewatch exits: linewatch is their subreaper, so none outlives it unseen. With
// --leave, those that a program which ended in time left running are left to the caller, as the
// work that a program hands to a process of its own to finish after it. Exits 1, saying why on
// stderr, if the line never came or the limit (300 s by default) ran out first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t ended = 0;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The processes whose parent is this one: the program, and what it left behind once orphaned.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // The parent follows the state, after the name in parentheses, which may hold anything.
        size_t end = stat.rfind(')');
        if (end == std::string::npos) {
            continue;
        }
        char state;
        int parent;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 &&
            std::to_string(parent) == self) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

void reap_all() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends every process left below this one: killing one hands its own children to this one, so it
// goes on until none is left, with SIGKILL for those that outlast a second.
void end_the_rest() {
    double deadline = now() + 1;
    for (;;) {
        reap_all();
        std::vector<pid_t> left = children();
        if (left.empty()) {
            return;
        }
        for (pid_t pid : left) {
            kill(pid, now() < deadline ? SIGTERM : SIGKILL);
        }
        usleep(10000);
    }
}

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "linewatch: %s\n", why.c_str());
    end_the_rest();
    std::exit(1);
}

int status_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    bool watch_line = false;
    const char* copy = "/dev/null";
    double limit = 300;
    bool leave = false;
    int arg = 1;
    while (arg + 1 < argc && std::strcmp(argv[arg], "--") != 0) {
        if (std::strcmp(argv[arg], "--leave") == 0) {
            leave = true;
            arg += 1;
            continue;
        }
        if (std::strcmp(argv[arg], "--line") == 0) {
            line = argv[arg + 1];
            watch_line = true;
        } else if (std::strcmp(argv[arg], "--copy") == 0) {
            copy = argv[arg + 1];
        } else if (std::strcmp(argv[arg], "--limit") == 0) {
            limit = std::strtod(argv[arg + 1], nullptr);
        } else {
            break;
        }
        arg += 2;
    }
    if (arg + 1 >= argc || std::strcmp(argv[arg], "--") != 0) {
        std::fprintf(stderr,
                     "usage: linewatch [--line TEXT] [--copy FILE] [--limit SECONDS] [--leave] -- "
                     "PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    int copied = open(copy, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int out[2];
    if (copied < 0 || pipe2(out, O_CLOEXEC) != 0) {
        std::perror("linewatch");
        return 1;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The benchmark ended or interrupted still ends what the program left.
    struct sigaction on_end = {};
    on_end.sa_handler = [](int) { ended = 1; };
    for (int ending : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(ending, &on_end, nullptr);
    }
    // A reader of its own lines that goes away must not keep it from ending the rest.
    signal(SIGPIPE, SIG_IGN);

    double started = now();
    double deadline = started + limit;
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(copied, STDERR_FILENO);
        execvp(argv[arg + 1], argv + arg + 1);
        _exit(127);
    }
    close(out[1]);

    int program = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (program < 0) {
        give_up("cannot watch the program: " + std::string(std::strerror(errno)));
    }

    std::string pending;
    bool seen = false;
    bool open_out = true;
    bool line_start = true;
    char buffer[65536];
    // Takes what the program wrote that has come so far, or waits for it; false at its end.
    auto take = [&](int wait_ms) {
        pollfd readable{out[0], POLLIN, 0};
        if (poll(&readable, 1, wait_ms) <= 0) {
            return false;
        }
        ssize_t count = read(out[0], buffer, sizeof buffer);
        if (count <= 0) {
            open_out = count < 0 && errno == EINTR;
            return open_out;
        }
        double arrived = now();
        std::string stamped;
        for (ssize_t i = 0; i < count; ++i) {
            if (line_start) {
                char stamp[32];
                stamped += std::string(
                    stamp, std::snprintf(stamp, sizeof stamp, "%.3f ", (arrived - started) * 1000));
            }
            stamped += buffer[i];
            line_start = buffer[i] == '\n';
        }
        if (write(copied, stamped.data(), stamped.size()) != static_cast<ssize_t>(stamped.size())) {
            give_up("cannot keep the program's output in " + std::string(copy));
        }
        if (watch_line && !seen) {
            pending.append(buffer, count);
            size_t end;
            while (!seen && (end = pending.find('\n')) != std::string::npos) {
                seen = pending.compare(0, end, line) == 0 && end == line.size();
                pending.erase(0, end + 1);
            }
            if (seen) {
                std::printf("line_ms %.3f\n", (arrived - started) * 1000);
                std::fflush(stdout);
            }
        }
        return true;
    };
    // Until the program ends: what it left running may hold its stdout for longer.
    double exited;
    for (;;) {
        if (ended) {
            give_up("ended before the program");
        }
        double left = deadline - now();
        if (left <= 0) {
            give_up("the program did not end within " + std::to_string(static_cast<int>(limit)) +
                    " s" + (watch_line && !seen ? ", nor print \"" + line + "\"" : ""));
        }
        pollfd watched[] = {{program, POLLIN, 0}, {open_out ? out[0] : -1, POLLIN, 0}};
        if (poll(watched, 2, static_cast<int>(left * 1000) + 1) <= 0) {
            continue;
        }
        if (watched[0].revents != 0) {
            exited = now();
            break;
        }
        take(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    while (open_out && take(0)) {
    }
    std::printf("exit_ms %.3f\nstatus %d\n", (exited - started) * 1000, status_of(status));
    std::fflush(stdout);
    if (!leave) {
        end_the_rest();
    }
    if (watch_line && !seen) {
        std::fprintf(stderr, "linewatch: the program ended without printing \"%s\"\n",
                     line.c_str());
        return 1;
    }
    return 0;
}
