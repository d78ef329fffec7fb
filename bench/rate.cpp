// Reads a relay's output from stdin until a line holding the sentinel, and prints how many lines
// a second arrived between the first byte and that line.
//
//   rate SENTINEL
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rate SENTINEL\n");
        return 2;
    }
    std::string sentinel = argv[1];
    std::string carry;  // the unfinished line at the end of the last read
    char buffer[1 << 16];
    long lines = 0;
    bool started = false;
    std::chrono::steady_clock::time_point first;
    ssize_t count;
    while ((count = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        if (!started) {
            first = std::chrono::steady_clock::now();
            started = true;
        }
        const char* start = buffer;
        const char* end = buffer + count;
        while (const char* newline =
                   static_cast<const char*>(std::memchr(start, '\n', end - start))) {
            carry.append(start, newline);
            ++lines;
            if (carry.find(sentinel) != std::string::npos) {
                double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
                std::printf("%.0f\n", lines / seconds);
                return 0;
            }
            carry.clear();
            start = newline + 1;
        }
        carry.append(start, end);
    }
    std::fprintf(stderr, "rate: the input ended before the sentinel\n");
    return 1;
}
