#pragma once

// The programs a test starts, and what it waits with: each started program ends with its test,
// whatever the test's outcome, with everything that program started.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The whole content of a file; empty if there is none.
std::string read_file(const std::filesystem::path& path);

// Waits until `done` holds, checking every few milliseconds; false if `limit` passes first.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// A pipe whose ends are closed in the programs that a test starts, unless handed to one.
struct Pipe {
    Pipe();
    // Once the program that got the write end has written a line to it: that line. Both ends
    // are closed then. Throws std::runtime_error saying that `writer` did not start if it wrote
    // none.
    std::string first_line(const std::string& writer);
    int read = -1;
    int write = -1;
};

// For Descriptors::err: /dev/null, for a server's chatter, which no test reads.
inline constexpr int discarded = -2;

// The descriptors a started program gets besides stdin from /dev/null. -1 keeps the test's own.
struct Descriptors {
    int out = -1;
    int err = -1;     // or `discarded`
    int extra = -1;   // handed over as 3
    int closed = -1;  // 0, 1 or 2: started without it, as some parents start programs
};

// A started program, with every signal at its default and no descriptor but 0, 1 and 2 (and
// 3 if given), as from a terminal. It leads a process group of its own, which is killed and reaped
// when it goes out of scope: the program with everything it started. It is killed too if the test
// process dies first.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& directory = ".", Descriptors descriptors = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the program to end; its exit status, or 128 + the signal that ended it.
    int wait();
    void kill(int signal);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The processes that the test process started, or that they started, and that still run: "PID
// NAME" each.
std::vector<std::string> still_running();

// True while process `pid` has a child process, zombies included.
bool has_children(pid_t pid);

// The child processes of `pid`, zombies included.
std::vector<pid_t> children_of(pid_t pid);

// The OpenGL libraries that process `pid` has mapped: libGL, libGLX, libEGL and libGLdispatch.
std::vector<std::string> mapped_gl_libraries(pid_t pid);

// True while process `pid` has ended and is not yet reaped.
bool is_zombie(pid_t pid);

// A temporary directory, removed with all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};
