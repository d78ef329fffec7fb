// The locale's encoding: the codeset, a UTF-8 validator of our own, conversion through iconv,
// and trimming Unicode white space. No system calls.
#include "encoding.h"

#include <glib.h>
#include <langinfo.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace {

// GLib's g_unichar_isspace leaves out VT and U+0085, so the White_Space set is spelled out.
bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_lead_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The character that valid UTF-8 `text` starts with; ASCII, the common case, needs no decoding.
gunichar first_char(std::string_view text) {
    auto byte = static_cast<unsigned char>(text.front());
    return byte < 0x80 ? byte : g_utf8_get_char(text.data());
}

// How many bytes `bytes` starts with that are ASCII, cleared eight at a time.
size_t ascii_prefix(std::string_view bytes) {
    size_t ascii = 0;
    for (uint64_t word; ascii + 8 <= bytes.size(); ascii += 8) {
        std::memcpy(&word, bytes.data() + ascii, 8);
        if ((word & 0x8080808080808080u) != 0) {
            break;
        }
    }
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
        ++ascii;
    }
    return ascii;
}

// The length of the well-formed UTF-8 character that `bytes` starts with (the table of
// well-formed sequences in the Unicode standard), or 0 if it starts with none.
size_t utf8_character_length(std::string_view bytes) {
    auto byte = [&](size_t i) { return i < bytes.size() ? uint8_t(bytes[i]) : uint8_t(0); };
    auto continues = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
    uint8_t lead = byte(0);
    uint8_t second = byte(1);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continues(1) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        bool second_fits = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                           : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                          : continues(1);
        return second_fits && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        bool second_fits = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                           : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                          : continues(1);
        return second_fits && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

// Offset of the first byte that is not valid UTF-8, or npos. NUL is text here. Written out
// rather than GLib's validator, which stops at NUL and goes byte by byte where this one clears
// the ASCII between characters eight bytes at a time.
size_t find_invalid_utf8(std::string_view bytes) {
    size_t at = 0;
    while ((at += ascii_prefix(bytes.substr(at))) < bytes.size()) {
        size_t length = utf8_character_length(bytes.substr(at));
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return std::string_view::npos;
}

[[noreturn]] void throw_not_text(std::string_view stream, const std::string& codeset, char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(byte));
    throw std::runtime_error("the script's " + std::string(stream) + " is not valid " + codeset +
                             " text (byte " + hex + ")");
}

using GErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// UTF-8 `text` less the white space it starts with.
std::string_view trim_start(std::string_view text) {
    while (!text.empty() && is_white_space(first_char(text))) {
        text.remove_prefix(g_utf8_skip[static_cast<unsigned char>(text.front())]);
    }
    return text;
}

// UTF-8 `text` less the white space it ends with.
std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        size_t last = text.size() - 1;
        while (last > 0 && !is_lead_byte(text[last])) {
            --last;
        }
        if (!is_white_space(first_char(text.substr(last)))) {
            break;
        }
        text.remove_suffix(text.size() - last);
    }
    return text;
}

// Converts `bytes` from `codeset` into UTF-8 a buffer at a time, handing each piece, whole
// characters only, to `on_piece`. Throws std::runtime_error naming `stream` at the first byte
// that is not text in the encoding.
void to_utf8_in_pieces(std::string_view bytes, const std::string& codeset, std::string_view stream,
                       const std::function<void(std::string_view)>& on_piece) {
    GIConv opened = g_iconv_open("UTF-8", codeset.c_str());
    // iconv's failure is the address -1.
    if (reinterpret_cast<std::intptr_t>(opened) == -1) {
        throw std::runtime_error("no conversion from " + codeset + " to UTF-8");
    }
    std::unique_ptr<std::remove_pointer_t<GIConv>, decltype(&g_iconv_close)> converter(
        opened, g_iconv_close);
    std::array<char, 65536> buffer;
    // GLib's prototype takes the input as writable, though iconv does not write it.
    char* in = const_cast<char*>(bytes.data());
    gsize in_left = bytes.size();
    for (;;) {
        char* out = buffer.data();
        gsize out_left = buffer.size();
        int error =
            g_iconv(converter.get(), &in, &in_left, &out, &out_left) == gsize(-1) ? errno : 0;
        if (out != buffer.data()) {
            on_piece(std::string_view(buffer.data(), out - buffer.data()));
        }
        if (error == 0) {
            return;
        }
        if (error != E2BIG) {
            // An illegal sequence, or a character cut off at the end.
            throw_not_text(stream, codeset, bytes[bytes.size() - in_left]);
        }
    }
}

}  // namespace

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string locale_codeset() {
    std::string codeset = nl_langinfo(CODESET);
    return codeset == "ANSI_X3.4-1968" ? "UTF-8" : codeset;
}

LocaleText::LocaleText(std::string codeset)
    : codeset_(std::move(codeset)), utf8_(codeset_ == "UTF-8") {}

std::string_view LocaleText::decode(std::string_view bytes, std::string_view stream) {
    if (utf8_) {
        check(bytes, stream);
        return bytes;
    }
    gsize read = 0;
    gsize written = 0;
    GError* failure = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> utf8(
        g_convert(bytes.data(), bytes.size(), "UTF-8", codeset_.c_str(), &read, &written, &failure),
        g_free);
    if (!utf8) {
        GErrorPtr owned(failure, g_error_free);
        if (g_error_matches(failure, G_CONVERT_ERROR, G_CONVERT_ERROR_ILLEGAL_SEQUENCE) ||
            g_error_matches(failure, G_CONVERT_ERROR, G_CONVERT_ERROR_PARTIAL_INPUT)) {
            throw_not_text(stream, codeset_, bytes[read]);
        }
        throw std::runtime_error(failure->message);
    }
    // A character cut off at the end is not reported as an error, only by what was read.
    if (read != bytes.size()) {
        throw_not_text(stream, codeset_, bytes[read]);
    }
    decoded_.assign(utf8.get(), written);
    return decoded_;
}

void LocaleText::check(std::string_view bytes, std::string_view stream) const {
    if (!utf8_) {
        to_utf8_in_pieces(bytes, codeset_, stream, [](std::string_view) {});
        return;
    }
    size_t invalid = find_invalid_utf8(bytes);
    if (invalid != std::string_view::npos) {
        throw_not_text(stream, codeset_, bytes[invalid]);
    }
}

void LocaleText::trim_in_pieces(std::string_view bytes,
                                const std::function<void(std::string_view)>& on_piece) const {
    if (utf8_) {
        on_piece(trim(bytes));
        return;
    }
    // White space is held back until text follows it, and dropped if none does.
    bool started = false;
    std::string held_white;
    std::string encoded;
    to_utf8_in_pieces(bytes, codeset_, "text", [&](std::string_view piece) {
        if (!started) {
            piece = trim_start(piece);
            started = !piece.empty();
        }
        std::string_view text = trim_end(piece);
        if (text.empty()) {
            held_white.append(piece);
            return;
        }
        encoded.clear();
        encode(held_white, encoded);
        encode(text, encoded);
        on_piece(encoded);
        held_white.assign(piece.substr(text.size()));
    });
}

void LocaleText::encode(std::string_view text, std::string& out) const {
    if (utf8_ || text.empty()) {
        out.append(text);
        return;
    }
    gsize written = 0;
    std::unique_ptr<gchar, decltype(&g_free)> encoded(
        // cppcheck takes `text` for the caller's string after its scope; it is a view, used here.
        // cppcheck-suppress invalidLifetime
        g_convert_with_fallback(text.data(), text.size(), codeset_.c_str(), "UTF-8", "?", nullptr,
                                &written, nullptr),
        g_free);
    // Without a converter for the locale, UTF-8 is still better than losing the line.
    out.append(encoded ? std::string_view(encoded.get(), written) : text);
}
