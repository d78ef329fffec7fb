#pragma once

// How much room a buffer keeps between uses: the launcher may live all day, and a script may
// print one line of megabytes among ordinary ones.

#include <cstddef>
#include <string>

// A buffer that has held a line longer than this gives its room back once the line is relayed;
// ordinary lines need far less.
inline constexpr size_t kept_buffer_bytes = 1 << 20;

// Empties `buffer`, and frees its room if it has grown past kept_buffer_bytes.
inline void clear_buffer(std::string& buffer) {
    buffer.clear();
    if (buffer.capacity() > kept_buffer_bytes) {
        buffer.shrink_to_fit();
    }
}
