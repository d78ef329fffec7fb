// The worker's job run in this process, without a window: fast, and where ThreadSanitizer can
// see every thread that takes part.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "script_runner.h"
#include "window_stub.h"

namespace fs = std::filesystem;

namespace {

// A temporary directory with `script` as its run.sh, made the working directory meanwhile.
class ScriptDirectory {
  public:
    explicit ScriptDirectory(const std::string& script) {
        std::string pattern = (fs::temp_directory_path() / "runner-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        std::ofstream(path_ / "run.sh") << script;
        previous_ = fs::current_path();
        fs::current_path(path_);
    }
    ~ScriptDirectory() {
        fs::current_path(previous_);
        fs::remove_all(path_);
    }
    bool exists(const char* name) const { return fs::exists(path_ / name); }

  private:
    fs::path path_;
    fs::path previous_;
};

// Runs the worker's job on a thread of its own, as the launcher does, and returns what it wrote
// to standard output.
std::string run_worker() {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    std::string output;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t count;
        while ((count = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
            output.append(buffer, count);
        }
    });
    fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    dup2(pipe_ends[1], STDOUT_FILENO);
    close(pipe_ends[1]);
    std::thread worker(run_bash_script);
    worker.join();
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    reader.join();
    close(pipe_ends[0]);
    return output;
}

int pipe_descriptors() {
    int pipes = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        pipes += fs::read_symlink(entry.path(), error).string().starts_with("pipe:");
    }
    return pipes;
}

bool has_unreaped_child() {
    return waitpid(-1, nullptr, WNOHANG) >= 0 || errno != ECHILD;
}

TEST(Runner, RelaysHidesAndLeavesNothingBehind) {
    ScriptDirectory dir(
        "echo START_PIP_INSTALL\necho oops >&2\necho END_PIP_INSTALL\necho after\nexit 1\n");
    hide_requests = 0;
    int pipes_before = pipe_descriptors();
    EXPECT_EQ(run_worker(),
              "Output: START_PIP_INSTALL\nPip install started...\nOutput: END_PIP_INSTALL\n"
              "Pip install completed. Closing loading window...\nOutput: after\nError: oops\n");
    EXPECT_EQ(hide_requests, 1);
    EXPECT_EQ(pipe_descriptors(), pipes_before);
    EXPECT_FALSE(has_unreaped_child());
}

// After a failure the rest of the output is drained, unread, and the script is waited for.
TEST(Runner, FailureStillDrainsAndWaitsForTheScript) {
    ScriptDirectory dir(
        "echo ok\nprintf '\\xff\\n'\nseq 1 300000\nseq 1 300000 >&2\necho END_PIP_INSTALL\n"
        ": > finished\n");
    hide_requests = 0;
    EXPECT_EQ(run_worker(),
              "Output: ok\n"
              "Exception occurred: the script's output is not valid UTF-8 text (byte 0xFF)\n");
    EXPECT_TRUE(dir.exists("finished"));
    EXPECT_EQ(hide_requests, 0);
    EXPECT_FALSE(has_unreaped_child());
}

TEST(Runner, ShellThatCannotStartIsOneLine) {
    ScriptDirectory dir("echo never\n");
    const char* search_path = std::getenv("PATH");
    std::string path = search_path != nullptr ? search_path : "/usr/bin:/bin";
    setenv("PATH", "/nonexistent", 1);
    std::string output = run_worker();
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(output.starts_with("Exception occurred: Failed to execute child process"))
        << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1);
    EXPECT_FALSE(has_unreaped_child());
}

}  // namespace
