// The locale's encoding: trimming Unicode white space, decoding and checking bytes, writing
// back, and trimming a large text in pieces.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoding.h"

namespace {

struct TrimCase {
    std::string text;
    std::string trimmed;
};

// GoogleTest finds this by the argument's type and prints the text quoted and escaped, so that a
// failing case shows which white space it held.
void PrintTo(const TrimCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.text);
}

class TrimTest : public testing::TestWithParam<TrimCase> {};

// The parameter outlives the test body, so a result that points into its text can still be
// compared.
TEST_P(TrimTest, RemovesWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim(GetParam().text), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    testing::Values(
        TrimCase{"", ""}, TrimCase{"plain", "plain"}, TrimCase{" \t\n\v\f\r", ""},
        TrimCase{"  inner  space  ", "inner  space"},
        TrimCase{"\tEND_PIP_INSTALL \r", "END_PIP_INSTALL"},
        // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        TrimCase{"\u0085\u00A0\u1680\u2000\u200Ax\u2028\u2029\u202F\u205F\u3000", "x"},
        TrimCase{"\u3000a\u00A0b\u3000", "a\u00A0b"},
        // Not white space: zero width space, Mongolian vowel separator, word joiner.
        TrimCase{"\u200Bx\u180E", "\u200Bx\u180E"}, TrimCase{"x\u2060", "x\u2060"},
        // Multi-byte characters that are not white space stay whole.
        TrimCase{" café ", "café"}, TrimCase{"\u00A0✓\u00A0", "✓"}));

// One row serves both outcomes: `failure` is what decoding must throw, and its default "" means
// that decoding must succeed and give `utf8`.
struct DecodeCase {
    const char* name;
    const char* codeset;
    std::string bytes;
    std::string utf8;  // empty where the bytes are not text
    const char* failure = "";
};

// The byte in each message is the first of the bad sequence, not the one at which it breaks: F0 90
// 80 followed by "x" lacks its fourth byte and is reported as 0xF0. Rows holding NUL give their
// length, 3 for "a\0b", because a string built from the bare literal would end at the NUL.
const DecodeCase decode_cases[] = {
    {"utf8_text", "UTF-8", "caf\xC3\xA9 \xE2\x9C\x93", "café ✓"},
    {"utf8_nul", "UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"utf8_invalid_byte", "UTF-8", "ok \xFF", "",
     "the script's output is not valid UTF-8 text (byte 0xFF)"},
    {"utf8_truncated", "UTF-8", "\xE2\x9C", "",
     "the script's output is not valid UTF-8 text (byte 0xE2)"},
    {"utf8_overlong", "UTF-8", "\xC0\xAF", "",
     "the script's output is not valid UTF-8 text (byte 0xC0)"},
    {"utf8_surrogate", "UTF-8", "\xED\xA0\x80", "",
     "the script's output is not valid UTF-8 text (byte 0xED)"},
    {"utf8_after_nul", "UTF-8", std::string("a\0\x80", 3), "",
     "the script's output is not valid UTF-8 text (byte 0x80)"},
    // The edges of the well-formed sequences: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF,
    // U+10000 and U+10FFFF, and what lies just outside them.
    {"utf8_edges", "UTF-8",
     "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF"
     "\xBF",
     "\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF"},
    {"utf8_overlong_two", "UTF-8", "\xC1\xBF", "",
     "the script's output is not valid UTF-8 text (byte 0xC1)"},
    {"utf8_overlong_three", "UTF-8", "\xE0\x9F\xBF", "",
     "the script's output is not valid UTF-8 text (byte 0xE0)"},
    {"utf8_overlong_four", "UTF-8", "\xF0\x8F\xBF\xBF", "",
     "the script's output is not valid UTF-8 text (byte 0xF0)"},
    {"utf8_above_u10ffff", "UTF-8", "\xF4\x90\x80\x80", "",
     "the script's output is not valid UTF-8 text (byte 0xF4)"},
    {"utf8_lead_f5", "UTF-8", "\xF5\x80\x80\x80", "",
     "the script's output is not valid UTF-8 text (byte 0xF5)"},
    {"utf8_missing_continuation", "UTF-8", "\xF0\x90\x80x", "",
     "the script's output is not valid UTF-8 text (byte 0xF0)"},
    {"latin1", "ISO-8859-1", "caf\xE9\xA0", "café\u00A0"},
    {"euc_jp_truncated", "EUC-JP", "a\xA4", "",
     "the script's output is not valid EUC-JP text (byte 0xA4)"},
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// What `work` throws as std::runtime_error, or "" if it throws nothing.
std::string failure_of(const std::function<void()>& work) {
    // Only std::runtime_error is turned into text. Any other exception leaves this function and
    // fails the test, so a change in the thrown type does not go unnoticed.
    try {
        work();
    } catch (const std::runtime_error& e) {
        // The message is copied into the returned string while the exception still exists.
        return e.what();
    }
    return "";
}

TEST_P(DecodeTest, DecodesOrNamesTheFirstBadByte) {
    const DecodeCase& c = GetParam();
    LocaleText text(c.codeset);
    std::string decoded;
    // When decode throws, the assignment never happens and `decoded` stays empty, which is what
    // failing rows have in `utf8`. The second argument supplies the word after "the script's" in
    // the message.
    EXPECT_EQ(failure_of([&] { decoded = text.decode(c.bytes, "output"); }), c.failure);
    EXPECT_EQ(decoded, c.utf8);
}

// The error text is checked whole, without being decoded into a copy, and must be judged alike.
TEST_P(DecodeTest, CheckJudgesAsDecodeDoes) {
    const DecodeCase& c = GetParam();
    LocaleText text(c.codeset);
    EXPECT_EQ(failure_of([&] { text.check(c.bytes, "output"); }), c.failure);
}

// GoogleTest allows only letters, digits and underscores in these names and needs each to be
// unique, so a row's `name` must keep to that.
INSTANTIATE_TEST_SUITE_P(Codesets, DecodeTest, testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocaleText, WritesBackInTheLocaleEncoding) {
    LocaleText latin1("ISO-8859-1");
    std::string out;
    // The single byte E9 becomes the two bytes C3 A9 in UTF-8 and must come back as one.
    latin1.encode(latin1.decode("caf\xE9", "output"), out);
    EXPECT_EQ(out, "caf\xE9");
    // Cleared so that the searches below see nothing of the first text.
    out.clear();
    latin1.encode("“bash” ✓", out);  // what Latin-1 cannot hold is not lost silently
    // Both quotation marks and the check mark begin with E2 in UTF-8, so finding none shows that
    // their bytes were not copied through. What stands in for them is left open; only the ASCII
    // text between must survive.
    EXPECT_EQ(out.find('\xE2'), std::string::npos);
    EXPECT_NE(out.find("bash"), std::string::npos);
}

// Unlike `utf8` in DecodeCase, `trimmed` is in the codeset's own bytes, because trimming in pieces
// writes back in the encoding it read.
struct PiecesCase {
    const char* name;
    const char* codeset;
    std::string bytes;
    std::string trimmed;
};

// Long enough that the text is converted in more than one piece.
const std::string many_spaces(70'000, ' ');

// These rows must stay below `many_spaces`, as objects in one source file are initialised in
// order. The row with "x" and "y" takes 140,002 bytes and must give 70,002: white space can be
// dropped only once it is known that nothing else follows. In the EUC-JP row, A1 A1 is the
// ideographic space, and its literal is split because the "a" after it would otherwise be read as
// another hex digit.
const PiecesCase pieces_cases[] = {
    {"utf8", "UTF-8", " \u00A0a b\u3000\n", "a b"},
    {"latin1", "ISO-8859-1", "\xA0 caf\xE9 \xA0\n", "caf\xE9"},
    {"latin1_white_space_across_pieces", "ISO-8859-1", "x" + many_spaces + "y" + many_spaces,
     "x" + many_spaces + "y"},
    {"latin1_long_white_space_first", "ISO-8859-1", many_spaces + "z\n", "z"},
    {"latin1_only_white_space", "ISO-8859-1", many_spaces + "\xA0", ""},
    {"euc_jp_ideographic_space", "EUC-JP",
     "\xA1\xA1"
     "a\xA4\xA2\xA1\xA1",
     "a\xA4\xA2"},
};

void PrintTo(const PiecesCase& c, std::ostream* out) {
    *out << c.name;
}

class TrimInPiecesTest : public testing::TestWithParam<PiecesCase> {};

TEST_P(TrimInPiecesTest, GivesTheTrimmedTextInItsEncoding) {
    const PiecesCase& c = GetParam();
    LocaleText text(c.codeset);
    // Checked before trimming, so a row with bytes that are not text fails here with the reason.
    text.check(c.bytes, "error output");
    std::string joined;
    // Each piece is copied during the callback, so it need not stay valid afterwards.
    text.trim_in_pieces(c.bytes, [&](std::string_view piece) { joined.append(piece); });
    // Compared as a bool so that a mismatch prints 100 bytes at most, where EXPECT_EQ would print
    // strings of 70,000.
    EXPECT_TRUE(joined == c.trimmed) << testing::PrintToString(joined.substr(0, 100));
}

INSTANTIATE_TEST_SUITE_P(Codesets, TrimInPiecesTest, testing::ValuesIn(pieces_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocaleText, CheckNamesABadBytePastTheFirstPiece) {
    LocaleText text("EUC-JP");
    // The bad byte follows 140,001 good ones. A4 begins a two-byte character in EUC-JP, and the
    // text ends before the second byte.
    EXPECT_EQ(failure_of([&] { text.check(many_spaces + many_spaces + "a\xA4", "error output"); }),
              "the script's error output is not valid EUC-JP text (byte 0xA4)");
}

TEST(LocaleText, UnknownEncodingIsAFailure) {
    // Constructed outside EXPECT_THROW: an unknown name must be accepted here and reported when
    // text is first decoded or checked.
    LocaleText text("NO-SUCH-CODESET");
    EXPECT_THROW(text.decode("a", "output"), std::runtime_error);
    EXPECT_THROW(text.check("a", "output"), std::runtime_error);
}

TEST(LocaleCodeset, PlainCLocaleReadsUtf8) {
    // setlocale returns null and changes nothing if the locale is not installed, so the test stops
    // there instead of checking the previous locale again.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(locale_codeset(), "UTF-8");
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(locale_codeset(), "UTF-8");
    // The locale belongs to the whole process, so it is set back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}

}  // namespace
