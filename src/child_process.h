#pragma once

// A child process with its standard output and standard error on pipes of ours: starting it,
// reading both pipes as they fill, draining them, and waiting for it to end. Used by the worker
// thread only.

#include <glib.h>

#include <span>
#include <string_view>
#include <utility>

// Owns a file descriptor and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

  private:
    int fd_ = -1;
};

class ChildProcess {
  public:
    enum class Stream { output, error };

    struct Chunk {
        Stream stream;
        std::string_view data;  // empty once the stream has ended
    };

    // Starts `argv`, found on PATH, with our stdin and working directory and `environment`.
    // Every other descriptor is closed in the child, so it inherits no pipe end and no X
    // connection. Throws std::runtime_error if it cannot be started.
    ChildProcess(const char* const* argv, const char* const* environment);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool output_open() const { return bool(output_); }
    bool error_open() const { return bool(error_); }

    // Blocks until one of the open pipes can be read and reads it once into `buffer`, closing
    // it at its end. Waiting on both means a child that fills one pipe is never halted while we
    // read the other. Throws std::system_error if the pipes cannot be read.
    Chunk read_some(std::span<char> buffer);

    // Reads both pipes to their ends and drops what they hold, so that a child that goes on
    // writing after we have stopped reading is not halted on a full pipe.
    void drain() noexcept;

    // Waits until the child has ended; its exit status is not kept.
    void wait();

  private:
    GPid pid_ = 0;
    UniqueFd output_;
    UniqueFd error_;
};
