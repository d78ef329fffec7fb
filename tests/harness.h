#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// A private X server, on a display of its own.
class XServer {
  public:
    XServer();
    ~XServer();
    const std::string& name() const { return name_; }
    Display* display() const { return display_; }

  private:
    Pipe ready_;  // Xvfb writes its display number to it once it accepts clients
    Child server_;
    std::string name_;
    Display* display_ = nullptr;
};

// A temporary directory, removed with all it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A private D-Bus session bus, made the test process's own; programs started afterwards find it
// too. A screen reader's accessibility bus is started on it when first asked for, with its
// socket in a runtime directory of the bus's own.
class SessionBus {
  public:
    SessionBus();

  private:
    TempDir runtime_;
    Pipe ready_;  // dbus-daemon writes its address to it once it accepts clients
    Child daemon_;
};

// A temporary directory holding a run.sh. The script marks its own end in `.finished`, from an
// EXIT trap so that the mark comes after everything it writes. `wait_for NAME` in the script waits
// until the test makes NAME, and gives up after a minute, so that no script is left waiting.
class ScriptDir {
  public:
    explicit ScriptDir(const std::string& script);
    ScriptDir() = default;  // without a run.sh
    const std::filesystem::path& path() const { return dir_.path(); }
    bool script_finished() const;
    void touch(const std::string& name) const;
    bool exists(const std::string& name) const;

  private:
    TempDir dir_;
};

// The lines of a stream and a hash of all its bytes, for output too large to keep.
struct Digest {
    long lines = 0;
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a

    void add(std::string_view bytes);
    bool operator==(const Digest&) const = default;
};

// How a test starts the launcher; the defaults are those of a terminal.
struct LaunchOptions {
    std::map<std::string, std::string> env = {};  // changes to the test's own; "" removes one
    std::vector<std::string> arguments = {};
    std::filesystem::path program = LAUNCHER_PATH;
    int closed_descriptor = -1;  // 0, 1 or 2: started without it
    // Its stdout is a non-blocking pipe, read more slowly than it writes.
    bool slow_nonblocking_output = false;
    // Its stdout is only digested, not kept.
    bool digest_output = false;
};

// A setup script that marks its install's start, ends it once the test makes `go`, marks both
// once more on `again`, and ends on `finish`: the window's whole life.
inline constexpr const char* end_marker_then_more = R"(
echo START_PIP_INSTALL
wait_for go
echo END_PIP_INSTALL
wait_for again
echo START_PIP_INSTALL
echo END_PIP_INSTALL
wait_for finish
)";

// build/launcher running in a directory on a display, its stdout read through a pipe.
class Launcher {
  public:
    Launcher(const ScriptDir& dir, const std::string& display, LaunchOptions options = {});
    ~Launcher();

    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    int wait() { return child_.wait(); }
    // Everything read from its stdout so far; with digest_output, its digest.
    std::string output();
    Digest output_digest();
    bool wait_for_output(const std::string& text);
    // True once the launcher has no child process left, zombies included.
    bool has_no_children() const;
    // Waits until the script has ended and been reaped, after which nothing more is written.
    bool wait_for_script_end(const ScriptDir& dir);
    // Ends the launcher, which never ends by itself, and returns all of its stdout.
    std::string stop();
    // Stops reading its stdout and closes the pipe, as `launcher | head -n 1` does.
    void close_output();
    std::string errors() const;
    // The most memory it has held at once (VmHWM), and what it holds now (VmRSS), in KiB.
    long peak_memory_kib() const;
    long resident_memory_kib() const;
    // How many pipe ends it holds besides its own stdout.
    int pipe_descriptors() const;
    // What its descriptor `fd` refers to, as /proc shows it.
    std::string descriptor_target(int fd) const;

  private:
    void read_output(int fd, bool slowly, bool digest);

    std::filesystem::path stderr_path_;
    Pipe output_pipe_;
    int stderr_fd_;
    Child child_;
    std::mutex mutex_;
    std::string output_;
    Digest digest_;
    bool closing_ = false;
    std::thread reader_;
};

// The launcher's top-level window ("Please Wait" with the launcher's pid), or None.
Window find_window(Display* display, pid_t pid);
// The same, once it is on the screen; None if it does not get there in time.
Window wait_for_viewable_window(Display* display, pid_t pid);

enum class MapState { missing, unmapped, viewable };
MapState map_state(Display* display, Window window);

struct Size {
    int width;
    int height;
};
Size window_size(Display* display, Window window);
std::string window_title(Display* display, Window window);
// The window's pixels as they are on the screen now.
std::vector<unsigned long> window_pixels(Display* display, Window window);

// Sends the window manager's close request straight to the window, as a window manager does.
void send_close_request(Display* display, Window window);
