/*
 * Hands each fuzz input to the relay checks and aborts on a failure, which makes libFuzzer report
 * the input.
 */
#include <cstdio>
#include <cstdlib>

#include "relay_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string failure = check_relay(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
