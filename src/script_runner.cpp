#include "script_runner.h"

#include <fcntl.h>
#include <glib.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "loading_window.h"

namespace {

// GLib's g_unichar_isspace leaves out VT and U+0085, so the White_Space set is spelled out.
bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_lead_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The character that valid UTF-8 `text` starts with; ASCII, the common case, needs no decoding.
gunichar first_char(std::string_view text) {
    auto byte = static_cast<unsigned char>(text.front());
    return byte < 0x80 ? byte : g_utf8_get_char(text.data());
}

// How many bytes `bytes` starts with that are ASCII. GLib's validator goes byte by byte; install
// logs are mostly ASCII, which eight bytes at a time clears several times faster.
size_t ascii_prefix(std::string_view bytes) {
    size_t ascii = 0;
    for (uint64_t word; ascii + 8 <= bytes.size(); ascii += 8) {
        std::memcpy(&word, bytes.data() + ascii, 8);
        if ((word & 0x8080808080808080u) != 0) {
            break;
        }
    }
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
        ++ascii;
    }
    return ascii;
}

// Offset of the first byte that is not valid UTF-8, or npos. g_utf8_validate_len stops at NUL,
// which is valid text here, so each run between NULs is checked on its own.
size_t find_invalid_utf8(std::string_view bytes) {
    const char* start = bytes.data() + ascii_prefix(bytes);
    const char* stop = bytes.data() + bytes.size();
    while (start < stop) {
        const char* end = nullptr;
        if (g_utf8_validate_len(start, stop - start, &end)) {
            return std::string_view::npos;
        }
        if (*end != '\0') {
            return end - bytes.data();
        }
        start = end + 1;
    }
    return std::string_view::npos;
}

[[noreturn]] void throw_not_text(std::string_view stream, const std::string& codeset, char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(byte));
    throw std::runtime_error("the script's " + std::string(stream) + " is not valid " + codeset +
                             " text (byte " + hex + ")");
}

using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// Owns a file descriptor and closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// The reading ends of the script's output and error pipes; each is closed at its end.
struct Pipes {
    UniqueFd output;
    UniqueFd error;
};

enum class Stream { output, error };

struct Chunk {
    Stream stream;
    std::string_view data;  // empty once the stream has ended
};

// Blocks until one of the open pipes can be read and reads it once, closing it at its end.
// Waiting on both means a script that fills one pipe is never halted while we read the other.
Chunk read_some(Pipes& pipes, std::span<char> buffer) {
    std::array<pollfd, 2> ready{{{pipes.output.get(), POLLIN, 0}, {pipes.error.get(), POLLIN, 0}}};
    while (poll(ready.data(), ready.size(), -1) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot wait for the script");
        }
    }
    Stream stream = ready[0].revents != 0 ? Stream::output : Stream::error;
    UniqueFd& pipe = stream == Stream::output ? pipes.output : pipes.error;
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

// Reads both pipes to their ends and drops what they hold, so that a script that keeps writing
// after a failure is not halted on a full pipe.
void drain(Pipes& pipes) noexcept {
    std::array<char, 65536> buffer;
    try {
        while (pipes.output || pipes.error) {
            read_some(pipes, buffer);
        }
    } catch (const std::system_error&) {
        // Nothing more can be read, so closing the pipes is all that is left to do.
        pipes = {};
    }
}

// In the child, between fork and exec: the script gets the signal mask a shell would give it,
// not the worker's, which blocks SIGPIPE.
void reset_signal_mask(gpointer) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The running setup script.
class ChildProcess {
  public:
    // Starts "bash ./run.sh" with our stdin, environment and working directory. GLib closes
    // every other descriptor in the child, so the script inherits no pipe end and no X connection.
    ChildProcess() {
        const char* const argv[] = {"bash", "./run.sh", nullptr};
        auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN);
        int output = -1;
        int error = -1;
        GError* failure = nullptr;
        if (!g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, flags, reset_signal_mask,
                                              nullptr, -1, -1, -1, nullptr, nullptr, 0, &pid_,
                                              nullptr, &output, &error, &failure)) {
            GErrorPtr owned(failure, g_error_free);
            throw std::runtime_error(owned->message);
        }
        pipes.output = UniqueFd(output);
        pipes.error = UniqueFd(error);
        // A roomier output pipe lets a fast script write on while we relay; where the system
        // refuses, the default pipe serves as well, only with more switches between us.
        fcntl(output, F_SETPIPE_SZ, 1 << 20);
    }

    // Waits until the script has ended; its exit status tells the launcher nothing.
    void wait() {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    Pipes pipes;

  private:
    GPid pid_ = 0;
};

std::optional<ChildProcess> process;

// Relays the script's output until it ends, collecting its error stream meanwhile, then
// reports the error text once.
void relay_output(Pipes& pipes, Console& console, LocaleText& text) {
    OutputRelay relay(console, text);
    ErrorText errors;
    std::array<char, 65536> buffer;
    while (pipes.output) {
        Chunk chunk = read_some(pipes, buffer);
        if (chunk.stream == Stream::error) {
            errors.add(chunk.data);
        } else if (chunk.data.empty()) {
            relay.finish();
        } else {
            relay.feed(chunk.data);
        }
    }
    while (pipes.error) {
        errors.add(read_some(pipes, buffer).data);
    }
    if (!errors.text().empty()) {
        console.add_line("Error: ", trim(text.decode(errors.text(), "error output")));
        console.flush();
    }
}

// Returns 0 once `fd` can take more, or the errno of a failed wait.
int wait_until_writable(int fd) noexcept {
    pollfd ready{fd, POLLOUT, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A reader of our stdout that goes away must be a failure we report, not a signal that kills us.
void block_broken_pipe_signal() {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_white_space(first_char(text))) {
        text.remove_prefix(g_utf8_skip[static_cast<unsigned char>(text.front())]);
    }
    while (!text.empty()) {
        size_t last = text.size() - 1;
        while (last > 0 && !is_lead_byte(text[last])) {
            --last;
        }
        if (!is_white_space(first_char(text.substr(last)))) {
            break;
        }
        text.remove_suffix(text.size() - last);
    }
    return text;
}

Marker find_marker(std::string_view line) {
    // One search for what both markers end in, rather than one for each, on every line.
    constexpr std::string_view tail = "_PIP_INSTALL";
    Marker found = Marker::none;
    for (size_t at = line.find(tail); at != std::string_view::npos; at = line.find(tail, at + 1)) {
        std::string_view before = line.substr(0, at);
        if (before.ends_with("START")) {
            return Marker::start;
        }
        if (before.ends_with("END")) {
            found = Marker::end;
        }
    }
    return found;
}

std::string locale_codeset() {
    std::string codeset = nl_langinfo(CODESET);
    return codeset == "ANSI_X3.4-1968" ? "UTF-8" : codeset;
}

LocaleText::LocaleText(std::string codeset)
    : codeset_(std::move(codeset)), utf8_(codeset_ == "UTF-8") {}

std::string_view LocaleText::decode(std::string_view bytes, std::string_view stream) {
    if (utf8_) {
        size_t invalid = find_invalid_utf8(bytes);
        if (invalid != std::string_view::npos) {
            throw_not_text(stream, codeset_, bytes[invalid]);
        }
        return bytes;
    }
    gsize read = 0;
    gsize written = 0;
    GError* failure = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> utf8(
        g_convert(bytes.data(), bytes.size(), "UTF-8", codeset_.c_str(), &read, &written, &failure),
        g_free);
    if (!utf8) {
        GErrorPtr owned(failure, g_error_free);
        if (g_error_matches(failure, G_CONVERT_ERROR, G_CONVERT_ERROR_ILLEGAL_SEQUENCE) ||
            g_error_matches(failure, G_CONVERT_ERROR, G_CONVERT_ERROR_PARTIAL_INPUT)) {
            throw_not_text(stream, codeset_, bytes[read]);
        }
        throw std::runtime_error(failure->message);
    }
    // A character cut off at the end is not reported as an error, only by what was read.
    if (read != bytes.size()) {
        throw_not_text(stream, codeset_, bytes[read]);
    }
    decoded_.assign(utf8.get(), written);
    return decoded_;
}

void LocaleText::encode(std::string_view text, std::string& out) const {
    if (utf8_ || text.empty()) {
        out.append(text);
        return;
    }
    gsize written = 0;
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        g_convert_with_fallback(text.data(), text.size(), codeset_.c_str(), "UTF-8", "?", nullptr,
                                &written, nullptr),
        g_free);
    // Without a converter for the locale, UTF-8 is still better than losing the line.
    out.append(encoded ? std::string_view(encoded.get(), written) : text);
}

Console::Console(int fd, const LocaleText& text) : fd_(fd), text_(text) {}

void Console::add_line(std::string_view prefix, std::string_view text) {
    // Room for the whole line at once: growing by doubling would hold a large error text twice.
    pending_.reserve(pending_.size() + prefix.size() + text.size() + 1);
    pending_.append(prefix);
    text_.encode(text, pending_);
    pending_.push_back('\n');
}

void Console::flush() {
    if (int error = write_pending()) {
        throw std::system_error(error, std::generic_category(), "cannot write to standard output");
    }
}

void Console::report_failure(std::string_view description) noexcept {
    add_line("Exception occurred: ", description);
    write_pending();
}

int Console::write_pending() noexcept {
    std::string_view rest = pending_;
    int error = 0;
    while (!rest.empty() && error == 0) {
        ssize_t written = write(fd_, rest.data(), rest.size());
        if (written >= 0) {
            rest.remove_prefix(written);
        } else if (errno == EAGAIN) {
            // A parent may hand us a non-blocking pipe. Its mode is the parent's too, so it stays
            // as it is: a full pipe is waited on, not a failure.
            error = wait_until_writable(fd_);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    pending_.clear();
    return error;
}

OutputRelay::OutputRelay(Console& console, LocaleText& text) : console_(console), text_(text) {}

void OutputRelay::feed(std::string_view chunk) {
    lines_.feed(chunk, [this](std::string_view line) { relay_line(line); });
    console_.flush();
}

void OutputRelay::finish() {
    lines_.finish([this](std::string_view line) { relay_line(line); });
    console_.flush();
}

void OutputRelay::relay_line(std::string_view line) {
    std::string_view text = trim(text_.decode(line, "output"));
    console_.add_line("Output: ", text);
    switch (find_marker(text)) {
        case Marker::start:
            console_.add_line("Pip install started...");
            break;
        case Marker::end:
            console_.add_line("Pip install completed. Closing loading window...");
            // The console shows the marker's lines before the window goes.
            console_.flush();
            close_loading_window();
            break;
        case Marker::none:
            break;
    }
}

void ErrorText::add(std::string_view chunk) {
    if (chunk.empty()) {
        return;
    }
    if (pending_cr_ && chunk.front() == '\n') {
        chunk.remove_prefix(1);
    }
    pending_cr_ = false;
    size_t cr;
    while ((cr = chunk.find('\r')) != std::string_view::npos) {
        text_.append(chunk.substr(0, cr)).push_back('\n');
        chunk.remove_prefix(cr + 1);
        if (chunk.empty()) {
            pending_cr_ = true;
        } else if (chunk.front() == '\n') {
            chunk.remove_prefix(1);
        }
    }
    text_.append(chunk);
}

void run_bash_script() {
    block_broken_pipe_signal();
    LocaleText text(locale_codeset());
    Console console(STDOUT_FILENO, text);
    try {
        process.emplace();
        relay_output(process->pipes, console, text);
    } catch (const std::exception& failure) {
        console.report_failure(failure.what());
    }
    if (process) {
        drain(process->pipes);
        process->wait();
    }
}
