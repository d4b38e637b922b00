/*
 * Tests the text handling of control requests, each behaviour driven by a table of cases. It
 * covers splitting a request into an upper-cased command, comma fields and the raw remainders;
 * reading numeric device addresses and host.address pairs; recognising Lumeno ids; framing
 * requests and replies for the socket and FIFO endpoints; decoding request bytes; and spotting
 * requests that carry a password.
 */
#include "ipc/ControlRequest.h"

#include "core/HubText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// afterFirst and afterSecond are the raw text after the first and second comma, kept even where
// args drops or trims a field.
struct SplitCase {
    std::string text;
    std::string command;
    std::vector<std::string> args;
    std::string afterFirst;
    std::string afterSecond;
};

TEST(ControlRequestCodec, SplitsCommandAndFields)
{
    // The command is trimmed and upper-cased, while fields keep their spaces. An inner empty field
    // is kept, but a trailing one is dropped: "USE,7," gives one arg, yet afterFirst is still
    // "7,". No row yields more than three args; "more" survives only in the remainders.
    const std::vector<SplitCase> cases = {
        {"VERSION", "VERSION", {}, "", ""},
        {"  version \n", "VERSION", {}, "", ""},
        {" stop using , QNAP.3 ", "STOP USING", {" QNAP.3"}, " QNAP.3", ""},
        {"USE,7,,x", "USE", {"7", "", "x"}, "7,,x", ",x"},
        {"USE,7,", "USE", {"7"}, "7,", ""},
        {"CONFIG_WRITE_STRING,/Settings/ManualHubs,a:1,b:2", "CONFIG_WRITE_STRING",
         {"/Settings/ManualHubs", "a:1", "b:2"}, "/Settings/ManualHubs,a:1,b:2", "a:1,b:2"},
        {"DEVICE RENAME,QNAP.114,Disk, backup,more", "DEVICE RENAME", {"QNAP.114", "Disk", " backup"},
         "QNAP.114,Disk, backup,more", "Disk, backup,more"},
        {"", "", {}, "", ""},
        {",a", "", {"a"}, "a", ""},
        {"mIxEd,\xC3\xA4", "MIXED", {"\xC3\xA4"}, "\xC3\xA4", ""},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        ControlRequest r = parseControlRequest(wxString::FromUTF8(c.text.c_str()));
        EXPECT_EQ(r.command.utf8_string(), c.command);
        ASSERT_EQ(r.args.size(), c.args.size());
        for (size_t i = 0; i < c.args.size(); ++i)
            EXPECT_EQ(r.args[i].utf8_string(), c.args[i]);
        EXPECT_EQ(r.afterFirstComma.utf8_string(), c.afterFirst);
        EXPECT_EQ(r.afterSecondComma.utf8_string(), c.afterSecond);
    }
}

struct AddressCase {
    std::string text;
    bool ok;
    uint32_t address;
    uint16_t connectionId;
};

TEST(ControlRequestCodec, ReadsNumericDeviceAddresses)
{
    // The value is read as 64 bits: the low 32 bits are the address and the next 16 bits are the
    // connection id. For 2^64-1 that gives 0xffffffff and 0xffff. A leading space, a sign,
    // trailing letters or more than 64 bits are refused.
    const std::vector<AddressCase> cases = {
        {"7", true, 7, 0},
        {"4294967303", true, 7, 1},                 // 2^32 + 7
        {"18446744073709551615", true, 0xffffffffu, 0xffff},
        {"18446744073709551616", false, 0, 0},      // beyond 64 bits
        {"", false, 0, 0},
        {"-1", false, 0, 0},
        {" 7", false, 0, 0},
        {"7a", false, 0, 0},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0;
        uint16_t id = 0;
        EXPECT_EQ(parseNumericAddress(c.text, address, id), c.ok);
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(id, c.connectionId);
        }
    }

    wxString host;
    uint32_t address = 0;
    // The split is at the last dot, so the host may contain dots of its own. An empty or
    // non-numeric tail, or no dot at all, fails.
    EXPECT_TRUE(splitHostAddress("my.server.local.3", host, address));
    EXPECT_EQ(host, "my.server.local");
    EXPECT_EQ(address, 3u);
    EXPECT_TRUE(splitHostAddress("QNAP.4294967299", host, address));  // low 32 bits
    EXPECT_EQ(address, 3u);
    EXPECT_FALSE(splitHostAddress("QNAP.abc", host, address));
    EXPECT_FALSE(splitHostAddress("QNAP.", host, address));
    EXPECT_FALSE(splitHostAddress("QNAP", host, address));
}

TEST(ControlRequestCodec, RecognisesLumenoIds)
{
    // By these rows, an id is accepted at 21 to 29 characters with exactly one '-'. A second '-',
    // no '-', or a ':' or '.' is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abcdefghij-klmnopqrstuvw", true},      // 24 characters, one "-"
        {"abcdefghij-klmnopqrs", false},         // 20
        {"abcdefghij-klmnopqrst", true},         // 21
        {"abcdefghij-klmnopqrstuvwxyz12", true}, // 29
        {"abcdefghij-klmnopqrstuvwxyz123", false},
        {"abcdefghij-klmno-qrstuvw", false},
        {"abcdefghijklmnopqrstuvwx", false},
        {"abcdefghij-klmnopqrs:uvw", false},
        {"abcdefghij-klmnopqrs.uvw", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(isLumenoId(text), expected) << text;
}

TEST(ControlRequestCodec, FramesBothEndpoints)
{
    std::string request;
    // A socket request is complete only once 0x04 arrives. Bytes after it are ignored, and 0x04
    // alone gives an empty request.
    EXPECT_FALSE(takeSocketRequest("VERSION", request));
    EXPECT_TRUE(takeSocketRequest(std::string("VERSION\x04trailing", 16), request));
    EXPECT_EQ(request, "VERSION");
    EXPECT_TRUE(takeSocketRequest(std::string("\x04", 1), request));
    EXPECT_EQ(request, "");

    std::string line;
    EXPECT_FALSE(takeFifoLine("VERSION", line));
    // Only the first line is taken from the FIFO, and it keeps its newline.
    EXPECT_TRUE(takeFifoLine("VERSION\nHELP\n", line));
    EXPECT_EQ(line, "VERSION\n");

    // FIFO replies end with 0x01, while socket replies carry no terminator.
    EXPECT_EQ(frameFifoReply("OK"), std::string("OK\x01"));
    EXPECT_EQ(frameFifoReply(wxString::FromUTF8("\xC3\xA4")), std::string("\xC3\xA4\x01"));
    EXPECT_EQ(frameSocketReply(wxString::FromUTF8("\xC3\xA4")), std::string("\xC3\xA4"));

    // UTF-8 requests keep their characters; other bytes are not dropped.
    EXPECT_EQ(decodeRequestBytes("\xC3\xA4"), wxString::FromUTF8("\xC3\xA4"));
    // The invalid byte 0xFF still decodes to one character, so the result has two.
    EXPECT_EQ(decodeRequestBytes("a\xFF").length(), 2u);
    // A value above U+10FFFF is replaced: every request text has a UTF-8 form.
    EXPECT_EQ(frameSocketReply(decodeRequestBytes("x,\xF4\x90\x80\x80")), "x,\xEF\xBF\xBD");
}

TEST(ControlRequestText, RequestsCarryingAPasswordAreKnown)
{
    // A request counts as carrying a password when it is a USE request with a non-empty third
    // field, or any access to /General/PresavedPasswords, whatever the case or spacing.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"USE,host.5,secret", true},
        {" use , 7 , secret", true},
        {"USE,host.5", false},
        {"USE,host.5,", false},
        {"CONFIG_WRITE_STRING,/General/PresavedPasswords,x", true},
        {"config_read_string,/general/presavedpasswords", true},
        {"CONFIG_WRITE_STRING,/General/Language,EN-US", false},
        {"VERSION", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(carriesPassword(parseControlRequest(text)), expected) << text;
}

} // namespace
