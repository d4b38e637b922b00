/*
 * Checks the UTF-8 helpers: strict decoding of raw bytes, repair of text that holds code points
 * with no UTF-8 form, and the printable filter that also replaces controls. Expected text is built
 * from code points through one helper, so expected and actual text compare directly.
 */
#include "core/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::vector<wxChar32> expected;
};

// Appends points one at a time, which also lets tests build text holding lone surrogates or values
// above the Unicode range, which decoding must never yield.
wxString fromPoints(const std::vector<wxChar32>& points)
{
    wxString text;
    for (wxChar32 c : points)
        text += wxUniChar(c);
    return text;
}

TEST(Utf8Text, DecodesStrictlyAndReplacesEachInvalidSequence)
{
    constexpr wxChar32 R = utf8text::kReplacement;
    // A truncated sequence gives one replacement and a following ASCII byte survives it, while
    // each never-used byte gives a replacement of its own; NUL is a valid character and is kept.
    const std::vector<DecodeCase> cases = {
        {"Ascii", "ab", {'a', 'b'}},
        {"TwoThreeFour", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE4, 0x20AC, 0x1F600}},
        {"HighestScalar", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"AboveUnicode", "x\xF4\x90\x80\x80y", {'x', R, 'y'}},
        {"Surrogate", "\xED\xA0\x80", {R}},
        {"OverlongSlash", "\xC0\xAF", {R}},
        {"OverlongThree", "\xE0\x80\xAF", {R}},
        {"StrayContinuation", "a\x80" "b", {'a', R, 'b'}},
        {"ByteNeverUsed", "\xFF\xFE", {R, R}},
        {"CutAtTheEnd", "a\xE2\x82", {'a', R}},
        {"CutBeforeAscii", "\xE2\x82" "a", {R, 'a'}},
        {"Nul", std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString text = utf8text::decode(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(text, fromPoints(c.expected));
        EXPECT_TRUE(utf8text::isValid(text));
    }
}

TEST(Utf8Text, ValidReplacesWhatHasNoUtf8Form)
{
    const wxString bad = fromPoints({'a', 0x110000, 0xDC00, 'b'});
    EXPECT_FALSE(utf8text::isValid(bad));
    const wxString fixed = utf8text::valid(bad);
    EXPECT_EQ(fixed, fromPoints({'a', utf8text::kReplacement, utf8text::kReplacement, 'b'}));
    // One byte for each letter leaves three bytes for each replacement.
    EXPECT_EQ(fixed.utf8_str().length(), 8u);
    const wxString good = wxString::FromUTF8("\xC3\xA4");
    EXPECT_EQ(utf8text::valid(good), good);
}

// Texts from servers lose what a terminal would obey and what XML 1.0
// cannot carry; names keep no control at all, texts of several lines keep
// only line feeds and tabs.
TEST(Utf8Text, PrintableReplacesControlsAndWhatXmlCannotCarry)
{
    constexpr wxChar32 R = utf8text::kReplacement;
    struct Case {
        const char* name;
        std::vector<wxChar32> text;
        std::vector<wxChar32> single;
        std::vector<wxChar32> multi;
    };
    // Single-line output also replaces line feed and tab. DEL, the C1 range and the two
    // noncharacters at the end of the first plane are replaced, while the no-break space and
    // U+FFFD itself stay. Unlike decoding, this filter replaces NUL.
    const std::vector<Case> cases = {
        {"Plain", {'L', 'a', 'b'}, {'L', 'a', 'b'}, {'L', 'a', 'b'}},
        {"Letters", {0xFC, 0x20AC, 0x1F600, 0x10FFFF}, {0xFC, 0x20AC, 0x1F600, 0x10FFFF},
         {0xFC, 0x20AC, 0x1F600, 0x10FFFF}},
        {"EscapeSequence", {0x1B, '[', '2', 'J'}, {R, '[', '2', 'J'}, {R, '[', '2', 'J'}},
        {"LineFeedAndTab", {'a', '\n', 'b', '\t'}, {'a', R, 'b', R}, {'a', '\n', 'b', '\t'}},
        {"CarriageReturnAndBell", {'\r', 0x07, 0x08}, {R, R, R}, {R, R, R}},
        {"FirstAndLastC0", {0x01, 0x1F, ' '}, {R, R, ' '}, {R, R, ' '}},
        {"DeleteAndC1", {0x7E, 0x7F, 0x80, 0x9B, 0x9F, 0xA0}, {0x7E, R, R, R, R, 0xA0}, {0x7E, R, R, R, R, 0xA0}},
        {"NotXmlCharacters", {0xFFFD, 0xFFFE, 0xFFFF, 0x10000}, {0xFFFD, R, R, 0x10000}, {0xFFFD, R, R, 0x10000}},
        {"NoUtf8Form", {0xD800, 0x110000}, {R, R}, {R, R}},
        {"Nul", {'a', 0, 'b'}, {'a', R, 'b'}, {'a', R, 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8text::printable(fromPoints(c.text)), fromPoints(c.single));
        EXPECT_EQ(utf8text::printable(fromPoints(c.text), utf8text::Lines::Multi), fromPoints(c.multi));
    }
}

}  // namespace
