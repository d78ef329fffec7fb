#pragma once

// The script's text in the user's locale: its encoding, whether bytes are text in it, their
// conversion to and from UTF-8, and trimming white space, in pieces where the text is large.
// Pure text work, with no system calls.

#include <functional>
#include <string>
#include <string_view>

#include "buffers.h"

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// The text encoding of the user's locale. The plain C locale claims ASCII, but install logs are
// UTF-8 and current runtimes read it as such, so it counts as UTF-8 here.
std::string locale_codeset();

// The script's bytes and the launcher's console lines in one text encoding, with UTF-8 inside.
class LocaleText {
  public:
    explicit LocaleText(std::string codeset);

    // Returns `bytes` as UTF-8, valid until the next call or clear_decoded(). Throws
    // std::runtime_error naming `stream` if they are not valid text in the encoding.
    std::string_view decode(std::string_view bytes, std::string_view stream);
    // Done with what decode() returned last.
    void clear_decoded() { clear_buffer(decoded_); }

    // Throws std::runtime_error naming `stream` if `bytes` are not valid text in the encoding.
    // Holds nothing of them, however many they are.
    void check(std::string_view bytes, std::string_view stream) const;

    // Hands `bytes`, checked text in the encoding, to `on_piece` trimmed at both ends, in pieces
    // of the encoding, so that a large text is never held a second time.
    void trim_in_pieces(std::string_view bytes,
                        const std::function<void(std::string_view)>& on_piece) const;

    // Appends UTF-8 `text` to `out` in the encoding; what it cannot represent becomes "?".
    void encode(std::string_view text, std::string& out) const;

  private:
    std::string codeset_;
    bool utf8_;
    std::string decoded_;
};
