// The worker thread's job, step by step: start the setup script, relay its output, report its
// error text, report any failure and drain the script's pipes, and wait for the script to end.
#include "script_runner.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "buffers.h"
#include "child_process.h"
#include "environment.h"
#include "lines.h"
#include "loading_window.h"

namespace {

// The running setup script; the worker's alone.
std::optional<ChildProcess> process;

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

// The launcher's standard output, written in whole console lines. Lines are collected and
// written together once per read from the script, so that a pipe or a file gets each line as
// soon as it is complete without a write for every line.
class Console {
  public:
    explicit Console(const LocaleText& text) : lines_(text) {}

    ConsoleLines& lines() { return lines_; }

    // Writes what is pending; throws std::system_error if it cannot.
    void flush() {
        bool long_line = lines_.pending().size() > kept_buffer_bytes;
        int error = write_all(lines_.pending());
        lines_.clear();
        if (long_line) {
            // The relay has freed what the line took; glibc would keep much of it for its heap,
            // and the launcher may live all day.
            malloc_trim(0);
        }
        throw_if(error);
    }

    // Writes `bytes` straight from where they are, after what is pending; throws
    // std::system_error if it cannot.
    void write(std::string_view bytes) {
        flush();
        throw_if(write_all(bytes));
    }

    // Writes the failure line after what is pending; if the output itself has failed, there is
    // nowhere left to report to.
    void report_failure(std::string_view description) noexcept {
        lines_.add("Exception occurred: ", description);
        write_all(lines_.pending());
        lines_.clear();
    }

  private:
    static void throw_if(int error) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(),
                                    "cannot write to standard output");
        }
    }

    // Returns 0, or the errno of a failed write.
    static int write_all(std::string_view rest) noexcept {
        int error = 0;
        while (!rest.empty() && error == 0) {
            ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (written >= 0) {
                rest.remove_prefix(written);
            } else if (errno == EAGAIN) {
                // A parent may hand us a non-blocking pipe. Its mode is the parent's too, so it
                // stays as it is: a full pipe is waited on, not a failure.
                error = wait_until_writable(STDOUT_FILENO);
            } else if (errno != EINTR) {
                error = errno;
            }
        }
        return error;
    }

    ConsoleLines lines_;
};

// Relays the script's output until it ends. What it writes to its error stream meanwhile is
// collected in `errors`, so that it is never halted on a full pipe.
void relay_output(ChildProcess& script, Console& console, LocaleText& text, ErrorText& errors) {
    bool window_closing = false;
    OutputRelay relay(console.lines(), text, [&console, &window_closing] {
        // The console shows the marker's lines before the window goes; once it is going, a
        // repeated marker waits for the next write like any other line.
        if (!window_closing) {
            console.flush();
            window_closing = true;
        }
        close_loading_window();
    });
    std::array<char, 65536> buffer;
    while (script.output_open()) {
        ChildProcess::Chunk chunk = script.read_some(buffer);
        if (chunk.stream == ChildProcess::Stream::error) {
            errors.add(chunk.data);
            continue;
        }
        if (chunk.data.empty()) {
            relay.finish();
        } else {
            relay.feed(chunk.data);
        }
        console.flush();
    }
}

// Reads the rest of the script's error stream and reports the whole error text, if any, once.
void report_error_text(ChildProcess& script, Console& console, LocaleText& text,
                       ErrorText& errors) {
    std::array<char, 65536> buffer;
    while (script.error_open()) {
        errors.add(script.read_some(buffer).data);
    }
    if (errors.text().empty()) {
        return;
    }
    // Checked whole before any of it is written, then written from where it was collected, so
    // that a large text is not held twice.
    text.check(errors.text(), "error output");
    console.write("Error: ");
    text.trim_in_pieces(errors.text(),
                        [&console](std::string_view piece) { console.write(piece); });
    console.write("\n");
}

// A reader of our stdout that goes away must be a failure we report, not a signal that kills us.
void block_broken_pipe_signal() {
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

}  // namespace

void run_bash_script() {
    block_broken_pipe_signal();
    LocaleText text(locale_codeset());
    Console console(text);
    try {
        const char* const command[] = {"bash", "./run.sh", nullptr};
        process.emplace(command, script_environment().get());
        ErrorText errors;
        relay_output(*process, console, text, errors);
        report_error_text(*process, console, text, errors);
    } catch (const std::exception& failure) {
        console.report_failure(failure.what());
        if (process) {
            process->drain();
        }
    }
    if (process) {
        process->wait();
    }
}
