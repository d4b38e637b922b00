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
    EXPECT_EQ(fixed.utf8_str().length(), 8u);
    const wxString good = wxString::FromUTF8("\xC3\xA4");
    EXPECT_EQ(utf8text::valid(good), good);
}

}  // namespace
