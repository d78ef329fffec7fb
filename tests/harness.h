#pragma once

// The launcher as the tests run it: in a directory with a setup script of the test's, its
// standard output read as it writes. The servers and desktops it runs on are in files of their
// own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.h"
#include "session_bus.h"
#include "x11.h"

// `wait_for NAME`, for the scripts a test writes: waits until the test makes NAME, and gives up
// after a minute, so that no script is left waiting.
inline constexpr const char* wait_for_function =
    "wait_for() { until [ -e \"$1\" ]; do ((SECONDS < 60)) || exit 1; sleep 0.01; done; }\n";

// A temporary directory holding a run.sh. The script marks its own end in `.finished`, from an
// EXIT trap so that the mark comes after everything it writes; it may call `wait_for`.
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
    // A command that becomes the launcher, as `setpriv ... --` does for another user; the
    // launcher then has its pid.
    std::vector<std::string> wrapper = {};
    int closed_descriptor = -1;  // 0, 1 or 2: started without it
    // Its stdout is a non-blocking pipe, read more slowly than it writes.
    bool slow_nonblocking_output = false;
    // Its stdout is only digested, not kept.
    bool digest_output = false;
};

// AddressSanitizer keeps freed memory in quarantine, so what a build under it holds says nothing
// about what the launcher holds.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool memory_measurable = false;
#else
inline constexpr bool memory_measurable = true;
#endif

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
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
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
