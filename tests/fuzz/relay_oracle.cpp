/*
 * Relays one fuzz input whole, in small reads and byte by byte, and requires the same console text
 * and number of hides each time. The results are also held against simpler models: GLib's
 * validator for what is UTF-8, a plain rewrite of line endings for the splitter and the error
 * text, and Unicode character types for trimming. The chunks are views into the input, so its
 * bytes must stay in place throughout. The first rule found broken is returned as text, and an
 * empty string means that all held.
 */
#include "relay_oracle.h"

#include <glib.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "lines.h"

namespace {

// Equality covers both fields, so a hide missed or repeated because of a cut is noticed even where
// the text is the same.
struct Relayed {
    std::string console;
    int hides;
    bool operator==(const Relayed&) const = default;
};

// What the launcher writes for the script's output arriving in `chunks`, failure line included.
Relayed relay(const char* codeset, const std::vector<std::string_view>& chunks) {
    Relayed relayed{{}, 0};
    LocaleText text(codeset);
    ConsoleLines console(text);
    OutputRelay relay(console, text, [&relayed] { ++relayed.hides; });
    // Lines relayed before the failure stay in `console`, and the failure line is added after
    // them, so runs are compared on both.
    try {
        for (std::string_view chunk : chunks) {
            relay.feed(chunk);
        }
        // Inside the try because a last line without an ending is complete only now and may hold
        // bad bytes.
        relay.finish();
    } catch (const std::exception& failure) {
        console.add("Exception occurred: ", failure.what());
    }
    relayed.console = console.pending();
    return relayed;
}

// Cuts `stream` into reads of sizes drawn from `seed`, empty reads among them.
std::vector<std::string_view> cut(std::string_view stream, uint8_t seed) {
    std::vector<std::string_view> chunks;
    // The same seed gives the same cuts, so a failure can be repeated and the later calls in
    // check_relay get the same chunks.
    uint32_t state = seed * 2654435761u + 1;
    while (!stream.empty()) {
        state = state * 1103515245u + 12345u;
        // Sizes run from 0 to 8, capped at what is left. Seed 0 starts with state 1, which becomes
        // 1103527590; shifted right by 16 that is 16838, and modulo 9 it gives a first read of 8
        // bytes. A size of 0 removes nothing, but the state moves on, so the loop still ends.
        size_t size = std::min<size_t>((state >> 16) % 9, stream.size());
        chunks.push_back(stream.substr(0, size));
        stream.remove_prefix(size);
    }
    return chunks;
}

// The stream with CR LF and lone CR turned into LF.
std::string normalised(std::string_view stream) {
    std::string result;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == '\r') {
            result.push_back('\n');
            // The LF of a CR LF pair is skipped, as its CR has already given one: "a\r\n\rb"
            // becomes "a\n\nb".
            if (i + 1 < stream.size() && stream[i + 1] == '\n') {
                ++i;
            }
        } else {
            result.push_back(stream[i]);
        }
    }
    return result;
}

std::string error_text(const std::vector<std::string_view>& chunks) {
    ErrorText errors;
    for (std::string_view chunk : chunks) {
        errors.add(chunk);
    }
    // Copied because `errors` ends with this function.
    return std::string(errors.text());
}

bool is_white_space(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_SPACE_SEPARATOR:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            return true;
        default:
            // These are control characters by type, so they are listed by value. Zero width space
            // is a format character and does not count.
            return (c >= 0x09 && c <= 0x0D) || c == 0x85;
    }
}

// Needs valid UTF-8, since each step trusts the lead byte for the character's length.
bool all_white_space(std::string_view text) {
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
        if (!is_white_space(g_utf8_get_char(p))) {
            return false;
        }
    }
    return true;
}

// What trimming must give: the text less white space at both ends, and nothing else.
std::string check_trim(std::string_view line) {
    std::string_view trimmed = trim(line);
    // trim must return a view into `line`, even when it is empty. A pointer before the line would
    // wrap to a huge offset and fail the next check.
    size_t offset = trimmed.data() - line.data();
    if (offset > line.size() || offset + trimmed.size() > line.size()) {
        return "trim left the line";
    }
    if (!all_white_space(line.substr(0, offset)) ||
        !all_white_space(line.substr(offset + trimmed.size()))) {
        return "trim removed more than white space";
    }
    // Tested for empty first, as there is no character to read then. The last character is found
    // by stepping back from the end to its lead byte.
    if (!trimmed.empty() && (is_white_space(g_utf8_get_char(trimmed.data())) ||
                             is_white_space(g_utf8_get_char(g_utf8_find_prev_char(
                                 trimmed.data(), trimmed.data() + trimmed.size()))))) {
        return "trim left white space at an end";
    }
    return {};
}

// Whether `stream` is UTF-8 by GLib's own validator, which stops at NUL, so each run between NULs
// is checked on its own.
bool glib_says_utf8(std::string_view stream) {
    const char* start = stream.data();
    const char* stop = stream.data() + stream.size();
    const char* end = nullptr;
    // For "a\0\x80" the first pass stops at the NUL and the second at 80, which is not NUL, so the
    // answer is false. A NUL at the very end leaves an empty run, which is valid.
    while (!g_utf8_validate_len(start, stop - start, &end)) {
        if (*end != '\0') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string check_relay(const uint8_t* data, size_t size) {
    if (size < 2) {
        return {};
    }
    // UTF-8 is listed twice so that half of the first byte's values choose it.
    static const char* const codesets[] = {"UTF-8", "UTF-8", "ISO-8859-1", "EUC-JP"};
    const char* codeset = codesets[data[0] % 4];
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    Relayed whole = relay(codeset, {stream});
    const std::string failure = "Exception occurred: the script's output is not valid UTF-8 text";
    // The message counts only at the start of a console line; a script line that quotes it comes
    // after "Output: ".
    bool refused = whole.console.starts_with(failure) ||
                   whole.console.find("\n" + failure) != std::string::npos;
    // Refusing must be the opposite of GLib's verdict, so equal values mean disagreement.
    if (std::string_view(codeset) == "UTF-8" && refused == glib_says_utf8(stream)) {
        return "the relay and GLib disagree about what is UTF-8";
    }
    if (relay(codeset, cut(stream, data[1])) != whole) {
        return "cutting the stream into reads changed what was relayed";
    }
    // Single bytes split every multi-byte character and every CR LF pair.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i) {
        bytes.push_back(stream.substr(i, 1));
    }
    if (relay(codeset, bytes) != whole) {
        return "relaying byte by byte changed what was relayed";
    }

    std::string joined;
    size_t lines = 0;
    std::string trim_failure;
    LineSplitter splitter;
    auto collect = [&](std::string_view line) {
        joined.append(line).push_back('\n');
        ++lines;
        // Only valid lines are checked, because check_trim decodes them; GLib's validator also
        // turns away lines with NUL. The first failure is kept.
        if (trim_failure.empty() && g_utf8_validate_len(line.data(), line.size(), nullptr)) {
            trim_failure = check_trim(line);
        }
    };
    for (std::string_view chunk : cut(stream, data[1])) {
        splitter.feed(chunk, collect);
    }
    splitter.finish(collect);
    std::string expected = normalised(stream);
    if (error_text(cut(stream, data[1])) != expected || error_text(bytes) != expected) {
        return "the error text is not the stream with its endings read as LF";
    }
    // The error text was compared before this, as it keeps a missing last ending, while `collect`
    // ends every line with LF. For "a" they are "a" and "a\n"; an empty stream has no lines and
    // gets no LF.
    if (!expected.empty() && expected.back() != '\n') {
        expected.push_back('\n');
    }
    if (joined != expected) {
        return "the lines joined back are not the stream";
    }
    if (!trim_failure.empty()) {
        return trim_failure;
    }
    // A failure stops the relaying, so the lines are counted only without one.
    if (whole.console.find("Exception occurred: ") == std::string::npos) {
        size_t relayed = 0;
        // Steps from one line start to the next, which relies on the console text ending in LF:
        // npos + 1 would be 0 and start the walk again.
        for (size_t at = 0; at < whole.console.size(); at = whole.console.find('\n', at) + 1) {
            relayed += whole.console.compare(at, 8, "Output: ") == 0;
        }
        if (relayed != lines) {
            return "not every line was relayed once";
        }
    }
    return {};
}
