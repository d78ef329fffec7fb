/*
 * Runs each stored fuzz input through the same checks as the fuzzer, without needing the fuzzer
 * itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/relay_oracle.h"

namespace fs = std::filesystem;

// The fuzzer's seeds and every input it ever failed on, checked in every test run.
TEST(FuzzCases, SeedsAndRegressionsHold) {
    int checked = 0;
    for (const char* folder : {FUZZ_DIR "/seeds", FUZZ_DIR "/regressions"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            // Hidden files are not inputs.
            if (entry.path().filename().string().starts_with(".")) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::string data(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(check_relay(reinterpret_cast<const uint8_t*>(data.data()), data.size()), "")
                << entry.path();
            ++checked;
        }
    }
    // Without this, two empty folders would pass with nothing checked.
    EXPECT_GT(checked, 0);
}
