// Splitting the script's output into lines however it is cut into reads, and its marker words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines.h"

namespace {

using Lines = std::vector<std::string>;

// One splitter takes all the chunks, so a line or a CR LF may span them; finish hands on a last
// line that has no ending.
Lines split(const std::vector<std::string>& chunks) {
    Lines lines;
    LineSplitter splitter;
    // The line is only a view, so it is copied into a string to outlast the call.
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (const std::string& chunk : chunks) {
        splitter.feed(chunk, collect);
    }
    splitter.finish(collect);
    return lines;
}

struct SplitCase {
    const char* name;
    std::string stream;
    Lines lines;
};

// LF, CR and CR LF each end one line: in "a\r\r\nb" the first CR ends "a", the CR LF ends an empty
// line, and "b" comes from finish. An ending at the very end of the stream opens no further line.
// The NUL case gives its length, as a plain literal would stop at the NUL.
const SplitCase split_cases[] = {
    {"lf", "a\nb\n", {"a", "b"}},
    {"crlf", "a\r\nb\r\n", {"a", "b"}},
    {"lone_cr", "a\rb\r", {"a", "b"}},
    {"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
    {"cr_cr_lf", "a\r\r\nb", {"a", "", "b"}},
    {"lf_cr", "a\n\rb", {"a", "", "b"}},
    {"blank_lines", "\n\n\r\n", {"", "", ""}},
    {"last_line_without_ending", "a\nlast", {"a", "last"}},
    {"no_ending_at_all", "only", {"only"}},
    {"empty_stream", "", {}},
    {"white_space_kept", " a \t\n", {" a \t"}},
    {"nul_is_text", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of SplitCase.
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class LineSplitterTest : public testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, WholeStream) {
    EXPECT_EQ(split({GetParam().stream}), GetParam().lines);
}

// However the stream is cut into reads (a CR ending one read and its LF opening the next, a line
// spread over many reads, empty reads between), the lines are the same.
TEST_P(LineSplitterTest, AnySplitIntoReads) {
    const std::string& stream = GetParam().stream;
    // Both ends are included, so the first or last chunk may be empty too. For "a\r\nb\r\n" the
    // cut at 2 parts the first CR from its LF, with an empty read between them.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(split({stream.substr(0, cut), "", stream.substr(cut)}), GetParam().lines)
            << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : stream) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(split(bytes), GetParam().lines) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Endings, LineSplitterTest, testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineSplitter, LineIsHandedOnAsSoonAsItsEndArrives) {
    LineSplitter splitter;
    Lines lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    // A CR ends the line at once, without waiting to see whether an LF follows, so a progress line
    // is not held back.
    splitter.feed("progress 10%\r", collect);
    EXPECT_EQ(lines, Lines{"progress 10%"});
    // This LF belongs to the CR before it and must not add an empty line; "next" has no ending yet
    // and is held.
    splitter.feed("\nnext", collect);
    EXPECT_EQ(lines, Lines{"progress 10%"});
}

struct MarkerCase {
    std::string line;
    Marker marker;
};

void PrintTo(const MarkerCase& c, std::ostream* out) {
    *out << c.line;
}

class MarkerTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, Classifies) {
    EXPECT_EQ(find_marker(GetParam().line), GetParam().marker);
}

// Case counts, a marker may stand anywhere in the line, and start wins over end whichever of the
// two comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerTest,
    testing::Values(MarkerCase{"START_PIP_INSTALL", Marker::start},
                    MarkerCase{"END_PIP_INSTALL", Marker::end},
                    MarkerCase{"END_PIP_INSTALL START_PIP_INSTALL", Marker::start},
                    MarkerCase{"START_PIP_INSTALLEND_PIP_INSTALL", Marker::start},
                    MarkerCase{"xxEND_PIP_INSTALLyy", Marker::end},
                    MarkerCase{"step: START_PIP_INSTALL now", Marker::start},
                    MarkerCase{"end_pip_install", Marker::none},
                    MarkerCase{"Start_Pip_Install", Marker::none},
                    MarkerCase{"END_PIP_INSTAL", Marker::none}, MarkerCase{"", Marker::none}));

}  // namespace
