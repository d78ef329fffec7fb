// What the user sees when things go wrong, and that nothing is lost or left behind: each row is
// one fault, checked for the exact console lines, the script run to its end and waited for, no
// pipe end or zombie left in the launcher, and the launcher and its window still there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Setup { script, no_script, script_is_directory, bash_not_on_path, bash_not_executable };

struct FaultCase {
    const char* name;
    Setup setup = Setup::script;
    std::string script = {};
    std::function<std::string()> output = {};  // all that the launcher writes
    std::map<std::string, std::string> env = {};
    bool latin1_locale = false;
    bool window_hidden = false;
    std::string close_output_after = {};  // the reader of the launcher's output goes away then
    int closed_descriptor = -1;  // the launcher is started without it, and must find /dev/null
    bool slow_nonblocking_output = false;
    // For output too large to keep: its digest, in place of `output`. The launcher's memory must
    // then stay as it is after the first million lines.
    std::function<Digest()> digest = {};
    // Where it matters, how much the launcher may hold of what the script wrote, at most: the
    // script waits for `go`, and the launcher's own memory is measured before.
    long kept_mib = 0;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

std::function<std::string()> text(std::string output) {
    return [output = std::move(output)] { return output; };
}

std::string numbered_lines(int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
        lines += "Output: " + std::to_string(i) + "\n";
    }
    return lines;
}

// A soak: 20 million lines as fast as a script writes them, long lines, progress lines redrawn
// with CR and error lines among them, and then three million end markers.
const char* const soak_script = R"(
awk 'BEGIN {
    while (length(long) < 10000) long = long "x"
    for (i = 1; i <= 20000000; i++) {
        if (i % 10000 == 0) print "long " i " " long
        else if (i % 1000 == 0) printf "step %d 50%%\rstep %d 100%%\n", i, i
        else print "line " i
        if (i % 100000 == 0) print "warning " i > "/dev/stderr"
    }
}'
yes END_PIP_INSTALL | head -n 3000000
)";

// What the launcher writes for the soak.
Digest soak_output() {
    Digest digest;
    std::string lines;
    // Digested a MiB at a time, as 2 GB of lines are too many to hold.
    auto add = [&](const std::string& text) {
        lines += text;
        if (lines.size() > (1 << 20)) {
            digest.add(lines);
            lines.clear();
        }
    };
    const std::string long_line(10'000, 'x');
    for (int i = 1; i <= 20'000'000; ++i) {
        std::string n = std::to_string(i);
        if (i % 10'000 == 0) {
            add("Output: long " + n + " " + long_line + "\n");
        } else if (i % 1000 == 0) {
            add("Output: step " + n + " 50%\nOutput: step " + n + " 100%\n");
        } else {
            add("Output: line " + n + "\n");
        }
    }
    for (int i = 0; i < 3'000'000; ++i) {
        add("Output: END_PIP_INSTALL\nPip install completed. Closing loading window...\n");
    }
    lines += "Error: warning 100000";
    for (int i = 200'000; i <= 20'000'000; i += 100'000) {
        lines += "\nwarning " + std::to_string(i);
    }
    digest.add(lines + "\n");
    return digest;
}

// How long a case may take to relay and end. The largest move a few hundred MB through pipes,
// which under the sanitizer, beside the rest of a parallel test run, has taken up to 55 s.
constexpr auto case_limit = 120s;

const std::string not_utf8 = "Exception occurred: the script's output is not valid UTF-8 text";

const FaultCase fault_cases[] = {
    {.name = "missing_script",
     .setup = Setup::no_script,
     .output = text("Error: bash: ./run.sh: No such file or directory\n")},
    {.name = "script_is_a_directory",
     .setup = Setup::script_is_directory,
     .output = text("Error: ./run.sh: ./run.sh: Is a directory\n")},
    {.name = "bash_not_on_path",
     .setup = Setup::bash_not_on_path,
     .output = text("Exception occurred: Failed to execute child process \xe2\x80\x9c"
                    "bash\xe2\x80\x9d (No such file or directory)\n")},
    {.name = "bash_on_path_but_not_executable",
     .setup = Setup::bash_not_executable,
     .output = text("Exception occurred: Failed to execute child process \xe2\x80\x9c"
                    "bash\xe2\x80\x9d (Permission denied)\n")},
    // The lines before bad bytes are relayed; what follows is drained so that the script runs to
    // its end, and reported nowhere.
    {.name = "invalid_bytes_then_more",
     .script = "echo ok\nprintf 'bad \\xff\\n'\necho after\nseq 1 200000\necho late error >&2\n",
     .output = text("Output: ok\n" + not_utf8 + " (byte 0xFF)\n")},
    {.name = "invalid_byte_first",
     .script = "printf '\\xff\\n'\necho more\n",
     .output = text(not_utf8 + " (byte 0xFF)\n")},
    {.name = "invalid_byte_in_the_middle",
     .script = "echo a\nprintf 'x\\xc3(y\\n'\necho b\n",
     .output = text("Output: a\n" + not_utf8 + " (byte 0xC3)\n")},
    {.name = "invalid_byte_last",
     .script = "echo a\nprintf 'end\\xe2'\n",
     .output = text("Output: a\n" + not_utf8 + " (byte 0xE2)\n")},
    {.name = "fifty_megabytes_after_an_invalid_byte",
     .script = "printf '\\xff\\n'\nhead -c 50000000 /dev/zero | tr '\\0' '\\n'\n"
               "head -c 50000000 /dev/zero >&2\necho END_PIP_INSTALL\n",
     .output = text(not_utf8 + " (byte 0xFF)\n")},
    {.name = "invalid_bytes_on_error_stream",
     .script = "printf 'x\\xfe' >&2\necho fine\n",
     .output = text("Output: fine\n"
                    "Exception occurred: the script's error output is not valid UTF-8 text "
                    "(byte 0xFE)\n")},
    {.name = "white_space_only_error_text",
     .script = "printf ' \\n\\t\\r\\n' >&2\n",
     .output = text("Error: \n")},
    // The plain C locale claims ASCII; the script's UTF-8 passes through unchanged.
    {.name = "c_locale_reads_utf8",
     .script = "printf 'caf\\xc3\\xa9 \\xe2\\x9c\\x93\\n'\n",
     .output = text("Output: caf\xc3\xa9 \xe2\x9c\x93\n"),
     .env = {{"LANG", ""}, {"LC_ALL", "C"}}},
    // Read as Latin-1 and written back in it: NO-BREAK SPACE (0xA0) is white space there.
    {.name = "latin1_locale",
     .script = "printf 'caf\\xe9\\xa0\\r\\n\\xa0END_PIP_INSTALL\\n\\xe2\\x9c\\x93\\n'\n"
               "printf '\\xe0 bient\\xf4t\\n' >&2\n",
     .output = text("Output: caf\xe9\nOutput: END_PIP_INSTALL\n"
                    "Pip install completed. Closing loading window...\nOutput: \xe2\x9c\x93\n"
                    "Error: \xe0 bient\xf4t\n"),
     .latin1_locale = true,
     .window_hidden = true},
    // Reported once and whole, and held once: written from where it was collected.
    {.name = "hundred_megabytes_on_stderr_alongside_stdout",
     .script = "wait_for go\nfor i in $(seq 1 100); do echo $i; head -c "
               "1000000 /dev/zero | tr '\\0' e >&2; "
               "done\n",
     .output =
         [] { return numbered_lines(100) + "Error: " + std::string(100'000'000, 'e') + "\n"; },
     .kept_mib = 104},  // 1.1 times the text
    {.name = "twenty_megabyte_line_without_ending",
     .script = "head -c 20000000 /dev/zero | tr '\\0' x\n",
     .output = [] { return "Output: " + std::string(20'000'000, 'x') + "\n"; }},
    {.name = "million_short_lines",
     .script = "seq 1 1000000\n",
     .output = [] { return numbered_lines(1'000'000); }},
    // The error text still comes after the script has ended, not when its output closed.
    {.name = "script_closes_stdout_early_and_goes_on",
     .script = "echo first\nexec 1>&-\nsleep 0.3\necho written after closing >&2\n",
     .output = text("Output: first\nError: written after closing\n")},
    // The output has not ended while a process the script left behind still holds it.
    {.name = "background_process_holds_stdout",
     .script = "echo main\n(sleep 0.5; echo background; echo its error >&2) &\n",
     .output = text("Output: main\nOutput: background\nError: its error\n")},
    // `launcher | head -n 1`: the launcher survives, the script runs to its end, unread, and the
    // window stays as it was, although the script wrote its end marker.
    {.name = "reader_of_launcher_output_goes_away",
     .script = "echo first\nwait_for go\nseq 1 200000\necho END_PIP_INSTALL\n"
               "seq 1 200000 >&2\n",
     .output = text("Output: first\n"),
     .close_output_after = "Output: first\n"},
    // Started without stdout, the console's lines go nowhere; were the display connection to take
    // the free descriptor, they would go into it and the window would never hide.
    {.name = "stdout_closed_at_start",
     .script = "echo START_PIP_INSTALL\necho END_PIP_INSTALL\necho after\n",
     .output = text(""),
     .window_hidden = true,
     .closed_descriptor = 1},
    {.name = "stderr_closed_at_start",
     .script = "echo fine\necho oops >&2\n",
     .output = text("Output: fine\nError: oops\n"),
     .closed_descriptor = 2},
    // The script's stdin is /dev/null, not a descriptor of the launcher's own.
    {.name = "stdin_closed_at_start",
     .script = "readlink /proc/self/fd/0\n",
     .output = text("Output: /dev/null\n"),
     .closed_descriptor = 0},
    // A full non-blocking pipe is waited on: nothing is lost or torn, and the window still hides.
    {.name = "nonblocking_stdout_with_a_slow_reader",
     .script = "seq 1 300000\necho END_PIP_INSTALL\n",
     .output =
         [] {
             return numbered_lines(300'000) +
                    "Output: END_PIP_INSTALL\nPip install completed. Closing loading window...\n";
         },
     .window_hidden = true,
     .slow_nonblocking_output = true},
    {.name = "soak_of_twenty_million_lines_then_three_million_end_markers",
     .script = soak_script,
     .window_hidden = true,
     .digest = soak_output},
    // The toolkit's debug messages, when asked for, go to stderr and leave the console alone.
    {.name = "toolkit_debug_messages_asked_for",
     .script = "echo hi\n",
     .output = text("Output: hi\n"),
     .env = {{"G_MESSAGES_DEBUG", "all"}}},
};

class FaultTest : public testing::TestWithParam<FaultCase> {
  protected:
    XServer x;

    // A directory holding a `bash` that cannot be executed, and nothing else.
    std::string unexecutable_bash(const ScriptDir& dir) {
        fs::path bin = dir.path() / "bin";
        fs::create_directory(bin);
        std::ofstream(bin / "bash") << "#!/bin/sh\n";
        fs::permissions(bin / "bash", fs::perms::owner_read | fs::perms::owner_write);
        return bin;
    }

    // en_US in ISO-8859-1, made in the test's own directory: no machine-wide locale is touched.
    std::map<std::string, std::string> latin1_locale(const ScriptDir& dir) {
        fs::path locales = dir.path() / "locales";
        fs::create_directory(locales);
        Child make({"localedef", "-c", "-i", "en_US", "-f", "ISO-8859-1",
                    (locales / "en_US.ISO-8859-1").string()},
                   {});
        EXPECT_EQ(make.wait(), 0);
        return {{"LOCPATH", locales.string()}, {"LC_ALL", "en_US.ISO-8859-1"}};
    }
};

TEST_P(FaultTest, ReportsItAndLosesAndLeavesNothing) {
    const FaultCase& c = GetParam();
    std::optional<ScriptDir> dir;
    if (c.setup == Setup::script || c.setup == Setup::bash_not_on_path ||
        c.setup == Setup::bash_not_executable) {
        dir.emplace(c.script.empty() ? "echo never\n" : c.script);
    } else {
        dir.emplace();
    }
    std::map<std::string, std::string> env = c.env;
    if (c.setup == Setup::script_is_directory) {
        fs::create_directory(dir->path() / "run.sh");
    } else if (c.setup == Setup::bash_not_on_path) {
        env["PATH"] = "/nonexistent";
    } else if (c.setup == Setup::bash_not_executable) {
        env["PATH"] = unexecutable_bash(*dir);
    }
    if (c.latin1_locale) {
        env.merge(latin1_locale(*dir));
    }
    std::string expected = c.output ? c.output() : "";

    Launcher launcher(*dir, x.name(),
                      {.env = env,
                       .closed_descriptor = c.closed_descriptor,
                       .slow_nonblocking_output = c.slow_nonblocking_output,
                       .digest_output = bool(c.digest)});
    Window window = None;
    ASSERT_TRUE(wait_until([&] { return (window = find_window(x.display(), launcher.pid())); }))
        << launcher.errors();
    long own_kib = launcher.peak_memory_kib();
    if (c.kept_mib != 0) {
        dir->touch("go");
    }
    long settled_kib = 0;
    if (c.digest) {
        ASSERT_TRUE(
            wait_until([&] { return launcher.output_digest().lines >= 1'000'000; }, case_limit));
        settled_kib = launcher.resident_memory_kib();
    } else if (!c.close_output_after.empty()) {
        ASSERT_TRUE(launcher.wait_for_output(c.close_output_after, case_limit));
        launcher.close_output();
        dir->touch("go");
    } else {
        ASSERT_TRUE(launcher.wait_for_output(expected, case_limit))
            << launcher.output().substr(0, 1000);
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return (c.setup != Setup::script || dir->script_finished()) &&
                   launcher.has_no_children();
        },
        case_limit));
    std::this_thread::sleep_for(100ms);

    EXPECT_TRUE(launcher.running());
    MapState window_state = c.window_hidden ? MapState::unmapped : MapState::viewable;
    EXPECT_TRUE(wait_until([&] { return map_state(x.display(), window) == window_state; }, 5s));
    EXPECT_EQ(launcher.pipe_descriptors(), 0);
    if (c.closed_descriptor >= 0) {
        EXPECT_EQ(launcher.descriptor_target(c.closed_descriptor), "/dev/null");
    }
    EXPECT_EQ(launcher.errors().find("-CRITICAL **"), std::string::npos) << launcher.errors();
    if (c.kept_mib != 0 && memory_measurable) {
        EXPECT_LE(launcher.peak_memory_kib() - own_kib, c.kept_mib * 1024);
    }
    if (c.digest && memory_measurable) {
        EXPECT_LE(std::abs(launcher.resident_memory_kib() - settled_kib), 1024);
    }
    if (c.digest) {
        Digest expected_digest = c.digest();
        launcher.stop();
        EXPECT_EQ(launcher.output_digest().lines, expected_digest.lines);
        EXPECT_EQ(launcher.output_digest().hash, expected_digest.hash);
    } else if (c.close_output_after.empty()) {
        std::string output = launcher.stop();
        EXPECT_TRUE(output == expected) << "got " << output.size() << " bytes, starting "
                                        << testing::PrintToString(output.substr(0, 300));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
