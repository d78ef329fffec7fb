// Reads COUNT lines that end in the wall-clock time at which they were written (as bash's
// $EPOCHREALTIME gives it), or until its stdin ends, and prints the median and the 99th
// percentile of the time from writing to arrival here, in milliseconds.
//
//   latency COUNT
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: latency COUNT\n");
        return 2;
    }
    size_t wanted = std::strtoul(argv[1], nullptr, 10);
    std::vector<double> delays;
    std::string pending;
    char buffer[4096];
    ssize_t count;
    while (delays.size() < wanted && (count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        double arrived = now();
        pending.append(buffer, count);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            size_t stamp = line.rfind(' ');
            if (stamp != std::string::npos) {
                delays.push_back((arrived - std::strtod(line.c_str() + stamp + 1, nullptr)) * 1000);
            }
        }
    }
    if (delays.empty()) {
        std::fprintf(stderr, "latency: no time-stamped lines\n");
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    std::printf("%.3f %.3f\n", delays[delays.size() / 2], delays[delays.size() * 99 / 100]);
}
