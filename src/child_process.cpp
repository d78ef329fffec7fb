// The child process and its two pipes: spawning, the poll on both, draining, and the wait.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

// In the child, between fork and exec: it gets the signal mask a shell would give it, not the
// worker's, which blocks SIGPIPE.
void reset_signal_mask(gpointer) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

ChildProcess::ChildProcess(const char* const* argv, const char* const* environment) {
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_CHILD_INHERITS_STDIN);
    int output = -1;
    int error = -1;
    GError* failure = nullptr;
    // GLib's prototype takes the arguments as writable, though it does not write them.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv),
                                  const_cast<char**>(environment), flags, reset_signal_mask,
                                  nullptr, &pid_, nullptr, &output, &error, &failure)) {
        std::runtime_error reported(failure->message);
        g_error_free(failure);
        throw reported;
    }
    output_ = UniqueFd(output);
    error_ = UniqueFd(error);
    // A roomier output pipe lets a fast child write on while we read; where the system refuses,
    // the default pipe serves as well, only with more switches between us. Where there is no
    // /proc, the kit knows the launcher by this size (kit/start/ending.py).
    fcntl(output, F_SETPIPE_SZ, 1 << 20);
}

ChildProcess::Chunk ChildProcess::read_some(std::span<char> buffer) {
    std::array<pollfd, 2> ready{{{output_.get(), POLLIN, 0}, {error_.get(), POLLIN, 0}}};
    while (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot wait for the script");
        }
    }
    Stream stream = ready[0].revents != 0 ? Stream::output : Stream::error;
    UniqueFd& pipe = stream == Stream::output ? output_ : error_;
    ssize_t count;
    while ((count = read(pipe.get(), buffer.data(), buffer.size())) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot read from the script");
        }
    }
    if (count == 0) {
        pipe.reset();
    }
    return {stream, std::string_view(buffer.data(), count)};
}

void ChildProcess::drain() noexcept {
    std::array<char, 65536> buffer;
    try {
        while (output_ || error_) {
            read_some(buffer);
        }
    } catch (const std::system_error&) {
        // Nothing more can be read, so closing the pipes is all that is left to do.
        output_.reset();
        error_.reset();
    }
}

void ChildProcess::wait() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}
