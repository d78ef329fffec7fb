#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Checks the relay of one fuzz input against what must hold however the script's output is cut
// into reads. The first byte picks the encoding, the second how the rest is cut; the rest is the
// script's output. Returns what went wrong, or an empty string.
std::string check_relay(const uint8_t* data, size_t size);
