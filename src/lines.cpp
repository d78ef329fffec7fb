// Lines, markers, console lines, the relay and the error text. No system calls.
#include "lines.h"

#include <utility>

Marker find_marker(std::string_view line) {
    // One search for what both markers end in, rather than one for each, on every line.
    constexpr std::string_view tail = "_PIP_INSTALL";
    Marker found = Marker::none;
    for (size_t at = line.find(tail); at != std::string_view::npos; at = line.find(tail, at + 1)) {
        std::string_view before = line.substr(0, at);
        if (before.ends_with("START")) {
            return Marker::start;
        }
        // An end marker does not stop the search, as a start marker further along still wins:
        // "END_PIP_INSTALL START_PIP_INSTALL" gives start.
        if (before.ends_with("END")) {
            found = Marker::end;
        }
    }
    return found;
}

ConsoleLines::ConsoleLines(const LocaleText& text) : text_(text) {}

// Only `text` is converted; `prefix` is appended as it stands, so it must already be valid in the
// locale's encoding.
void ConsoleLines::add(std::string_view prefix, std::string_view text) {
    // Room for the whole line at once: growing by doubling would hold a long line twice.
    pending_.reserve(pending_.size() + prefix.size() + text.size() + 1);
    pending_.append(prefix);
    text_.encode(text, pending_);
    pending_.push_back('\n');
}

OutputRelay::OutputRelay(ConsoleLines& console, LocaleText& text,
                         std::function<void()> on_end_marker)
    : console_(console), text_(text), on_end_marker_(std::move(on_end_marker)) {}

void OutputRelay::feed(std::string_view chunk) {
    lines_.feed(chunk, [this](std::string_view line) { relay_line(line); });
}

void OutputRelay::finish() {
    lines_.finish([this](std::string_view line) { relay_line(line); });
}

// A line that fails to decode throws here, before anything of it reaches the console lines.
void OutputRelay::relay_line(std::string_view line) {
    std::string_view text = trim(text_.decode(line, "output"));
    console_.add("Output: ", text);
    switch (find_marker(text)) {
        case Marker::start:
            console_.add("Pip install started...");
            break;
        case Marker::end:
            console_.add("Pip install completed. Closing loading window...");
            // Called after both lines are pending, so a callback that flushes the console writes
            // them too.
            on_end_marker_();
            break;
        case Marker::none:
            break;
    }
    // Last, because `text` may view the buffer that this empties.
    text_.clear_decoded();
}

void ErrorText::add(std::string_view chunk) {
    // Leaves pending_cr_ as it was, so an empty chunk between a CR and its LF does not split the
    // pair.
    if (chunk.empty()) {
        return;
    }
    if (pending_cr_ && chunk.front() == '\n') {
        chunk.remove_prefix(1);
    }
    pending_cr_ = false;
    size_t cr;
    while ((cr = chunk.find('\r')) != std::string_view::npos) {
        append(chunk.substr(0, cr));
        append("\n");
        chunk.remove_prefix(cr + 1);
        // The LF for this CR is already appended; the flag only makes the next chunk drop its own.
        // "a\r" then "\nb" gives "a\nb".
        if (chunk.empty()) {
            pending_cr_ = true;
        } else if (chunk.front() == '\n') {
            chunk.remove_prefix(1);
        }
    }
    append(chunk);
}
