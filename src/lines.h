#pragma once

// The script's output as lines and the launcher's console lines: splitting a stream into lines
// across reads, the marker words, the relay of each line, and the collected error text. Pure
// text work, with no system calls; the worker thread uses it, and the tests and the fuzz target
// use it alone.

#include <glib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "buffers.h"
#include "encoding.h"

// Splits a byte stream into lines ended by CR LF, a lone CR or a lone LF, however the stream is
// cut into reads. Splitting bytes is sound in every locale's encoding: none of them uses the
// bytes of CR or LF inside a multi-byte character.
class LineSplitter {
  public:
    // Calls on_line(std::string_view) with each line that `chunk` completes, without its ending.
    template <typename OnLine>
    void feed(std::string_view chunk, OnLine&& on_line);

    // Calls on_line with the stream's last line if the stream ended without a line ending.
    template <typename OnLine>
    void finish(OnLine&& on_line);

  private:
    std::string partial_;      // the start of a line that a later read completes
    bool pending_cr_ = false;  // the last read ended on CR, so an LF opening the next is its end
};

enum class Marker { none, start, end };

// The marker a line of the script's output holds; the start marker wins over the end marker.
Marker find_marker(std::string_view line);

// Console lines in the locale's encoding, collected until they are written out together.
class ConsoleLines {
  public:
    explicit ConsoleLines(const LocaleText& text);

    void add(std::string_view prefix, std::string_view text = {});
    const std::string& pending() const { return pending_; }
    void clear() { clear_buffer(pending_); }

  private:
    const LocaleText& text_;
    std::string pending_;
};

// Turns the script's output into console lines as each line completes. On a line holding the
// end marker it calls `on_end_marker` once that line's console lines are added.
class OutputRelay {
  public:
    OutputRelay(ConsoleLines& console, LocaleText& text, std::function<void()> on_end_marker);

    // Relays the lines that `chunk` completes.
    void feed(std::string_view chunk);
    // Relays the last line of a stream that ended without a line ending.
    void finish();

  private:
    void relay_line(std::string_view line);

    ConsoleLines& console_;
    LocaleText& text_;
    std::function<void()> on_end_marker_;
    LineSplitter lines_;
};

// Collects the script's error stream as it arrives, its line endings read as LF as LineSplitter
// reads them. The text is normalised in place rather than split, so that it is held only once
// however large the script makes it. A GString grows by realloc, which moves a large block
// without copying it, where a std::string would hold the old and the new block at once.
class ErrorText {
  public:
    void add(std::string_view chunk);
    std::string_view text() const { return {text_->str, text_->len}; }

  private:
    void append(std::string_view bytes) {
        g_string_append_len(text_.get(), bytes.data(), bytes.size());
    }

    std::unique_ptr<GString, void (*)(GString*)> text_{
        g_string_new(nullptr), [](GString* text) { g_string_free(text, TRUE); }};
    bool pending_cr_ = false;  // the last chunk ended on CR, so an LF opening the next is its end
};

template <typename OnLine>
void LineSplitter::feed(std::string_view chunk, OnLine&& on_line) {
    if (chunk.empty()) {
        return;
    }
    if (pending_cr_ && chunk.front() == '\n') {
        chunk.remove_prefix(1);
    }
    pending_cr_ = false;
    while (!chunk.empty()) {
        // Two vectorised scans beat one scan for either byte; most lines have no CR at all.
        size_t end = chunk.find('\n');
        size_t cr = std::string_view(chunk.data(), std::min(end, chunk.size())).find('\r');
        if (cr != std::string_view::npos) {
            end = cr;
        }
        if (end == std::string_view::npos) {
            partial_.append(chunk);
            return;
        }
        std::string_view piece = chunk.substr(0, end);
        if (partial_.empty()) {
            on_line(piece);
        } else {
            partial_.append(piece);
            on_line(std::string_view(partial_));
            clear_buffer(partial_);
        }
        size_t ending = 1;
        if (chunk[end] == '\r') {
            if (end + 1 == chunk.size()) {
                pending_cr_ = true;
            } else if (chunk[end + 1] == '\n') {
                ending = 2;
            }
        }
        chunk.remove_prefix(end + ending);
    }
}

template <typename OnLine>
void LineSplitter::finish(OnLine&& on_line) {
    if (!partial_.empty()) {
        on_line(std::string_view(partial_));
        clear_buffer(partial_);
    }
    pending_cr_ = false;
}
