/*
 * Tests the requestcodec builders by comparing each built message, byte for byte, against an
 * expected wire image. The helpers build that image as a 33-byte zeroed header holding only the
 * type at offset 0, a little-endian address at 25 and the data length at 29, followed by the data.
 * Table-driven cases cover bare requests, string payloads with and without a trailing NUL, the
 * password request, fixed-width records with truncation, and the server-version gate for the
 * ignore request.
 */
#include "link/RequestCodec.h"

#include <gtest/gtest.h>

#include <string>

using namespace requestcodec;

namespace {

// Emits the low `bytes` bytes of v, least significant first, and drops higher bytes; for example,
// le(0x1234, 2) yields 0x34 then 0x12.
std::string le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The message as it must appear on the wire: header with only type, address
// and dataLength set, then the data.
std::string wire(uint8_t type, uint32_t address, const std::string& data)
{
    // Every unset header byte stays zero, so a builder that writes anything else into the header
    // fails the comparison.
    std::string out(33, '\0');
    out[0] = static_cast<char>(type);
    out.replace(25, 4, le(address, 4));
    // The length counts only the payload, so "Bench" gives 05 00 00 00 here.
    out.replace(29, 4, le(data.size(), 4));
    return out + data;
}

std::string bytesOf(const MessagePtr& m)
{
    // A null message becomes "<null>", which can never equal a wire image of at least 33 bytes, so
    // a failed build shows up as a mismatch.
    return m ? std::string(reinterpret_cast<const char*>(m->bytes()), m->size()) : std::string("<null>");
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// The explicit length is needed because constructing from "\0" alone would stop at the NUL and
// give an empty string.
const std::string Z("\0", 1);

}  // namespace

TEST(RequestCodec, RequestBytes)
{
    const uint8_t encrypted[] = {0x00, 0xff, 0x10};
    // Expectations use these UTF-8 bytes, so builders must encode as UTF-8 rather than writing one
    // byte per character.
    const wxString umlaut = wxString::FromUTF8("gr\xc3\xbcn \xe2\x82\xac");  // 9 UTF-8 bytes, 6 characters
    struct Case {
        const char* name;
        MessagePtr built;
        std::string expected;
    };
    // The rename payload has no trailing NUL, while custom event, device text and reverse-client
    // payloads end in one; an encrypted request with a null pointer or a negative length keeps its
    // type but carries empty data.
    Case cases[] = {
        {"use", buildUseDevice(0x00020003), wire(25, 0x00020003, "")},
        {"stop", buildStopUsingDevice(7), wire(35, 7, "")},
        {"claim", buildClaimPort(8), wire(83, 8, "")},
        {"release", buildReleasePort(9), wire(84, 9, "")},
        {"time in use", buildGetTimeInUse(10), wire(81, 10, "")},
        {"query", buildDeviceQuery(), wire(78, 0, "")},
        {"admin", buildStartServerAdmin(), wire(54, 0, "")},
        {"list reverse", buildListReverseClients(), wire(64, 0, "")},
        {"power on", buildSetPortPower(0x30001, 1), wire(48, 0x30001, le(1, 4))},
        {"power off", buildSetPortPower(0x30001, 0), wire(48, 0x30001, le(0, 4))},
        {"lumeno on", buildToggleLumeno(true), wire(75, 0, "\x01")},
        {"lumeno off", buildToggleLumeno(false), wire(75, 0, Z)},
        {"rename", buildRenameServer("Bench"), wire(40, 0, "Bench")},
        {"rename empty", buildRenameServer(""), wire(40, 0, "")},
        {"custom", buildCustomEvent("go"), wire(47, 0, "go" + Z)},
        {"custom empty", buildCustomEvent(""), wire(47, 0, Z)},
        {"custom utf8", buildCustomEvent(umlaut), wire(47, 0, "gr\xc3\xbcn \xe2\x82\xac" + Z)},
        {"device text", buildDeviceText(umlaut), wire(80, 0, "gr\xc3\xbcn \xe2\x82\xac" + Z)},
        {"add reverse", buildReverseClient(true, "10.1.2.3", 17600), wire(62, 0, "10.1.2.3:17600" + Z)},
        {"remove reverse", buildReverseClient(false, wxString::FromUTF8("h\xc3\xa9"), 1),
         wire(63, 0, "h\xc3\xa9:1" + Z)},
        {"encrypted", buildEncryptedRequest(false, encrypted, 3), wire(56, 0, std::string("\x00\xff\x10", 3))},
        {"encrypted alt", buildEncryptedRequest(true, encrypted, 3), wire(69, 0, std::string("\x00\xff\x10", 3))},
        {"encrypted none", buildEncryptedRequest(false, nullptr, 3), wire(56, 0, "")},
        {"encrypted negative", buildEncryptedRequest(true, encrypted, -1), wire(69, 0, "")},
    };
    for (Case& c : cases) {
        // All cases share one EXPECT_EQ, so the trace is what names the failing case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesOf(c.built), c.expected);
    }
}

TEST(RequestCodec, DevicePassword)
{
    struct Case {
        const char* text;
        std::string expectedData;
    };
    // Expected data is a 32-character hex digest of the text after the first backslash, followed
    // by the text before it. The first three cases share a digest because only that tail feeds it.
    // With no backslash or a leading one there is no prefix, and empty text gives the digest
    // alone.
    const Case cases[] = {
        {"secret", "5eb65d433a752f20d1da4eb86c784c8a"},
        {"\\secret", "5eb65d433a752f20d1da4eb86c784c8a"},
        {"pre\\secret", "5elm6412nko3q7d75dvu5729o2t9re40dlw"},
        // Only the first backslash cuts; the second belongs to the secret.
        {"pre\\pw\\x", "5e8e09a9e0932978e14d2448b9e894a6pre"},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"p\xc3\xa4\\gr\xe2\x82\xac" "n", "8b76705796d72c680ac1924c55b2782ap\xc3\xa4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bytesOf(buildDevicePassword(0x40001, wxString::FromUTF8(c.text))),
                  wire(66, 0x40001, c.expectedData));
    }
}

TEST(RequestCodec, FixedFieldRequests)
{
    // Nickname: ids, address, 64-byte nickname field (63 bytes at most),
    // 128-byte serial field (127 at most).
    std::string expected = le(0x1234, 2) + le(0xabcd, 2) + le(0x50006, 4) + "Cam" + zeros(61) + "SN-1" + zeros(124);
    EXPECT_EQ(bytesOf(buildSetDeviceNickname(0x1234, 0xabcd, 0x50006, "Cam", "SN-1")), wire(42, 0, expected));

    // A 64-character nickname is cut to 63 bytes plus a NUL, which fills the 64-byte field
    // exactly.
    expected = le(1, 2) + le(2, 2) + le(3, 4) + std::string(63, 'n') + Z + zeros(128);
    EXPECT_EQ(bytesOf(buildSetDeviceNickname(1, 2, 3, std::string(64, 'n'), "")), wire(42, 0, expected));

    expected = le(1, 2) + le(2, 2) + le(3, 4) + zeros(64) + std::string(127, 's') + Z;
    // A 200-character serial keeps 127 bytes plus a NUL.
    EXPECT_EQ(bytesOf(buildSetDeviceNickname(1, 2, 3, "", std::string(200, 's'))), wire(42, 0, expected));

    // Ignore: ids, qualify flag, 128-byte serial field used only when qualified.
    expected = le(0x0781, 2) + le(0x5567, 2) + "\x01" + "4C53" + zeros(124);
    EXPECT_EQ(bytesOf(buildIgnoreDevice(0x0781, 0x5567, true, "4C53")), wire(61, 0, expected));

    // When unqualified, the flag is 0 and the serial field is all zeros, even though a serial is
    // passed.
    expected = le(0x0781, 2) + le(0x5567, 2) + Z + zeros(128);
    EXPECT_EQ(bytesOf(buildIgnoreDevice(0x0781, 0x5567, false, "4C53")), wire(61, 0, expected));

    expected = le(1, 2) + le(2, 2) + "\x01" + std::string(127, 's') + Z;
    EXPECT_EQ(bytesOf(buildIgnoreDevice(1, 2, true, std::string(200, 's'))), wire(61, 0, expected));
}

TEST(RequestCodec, IgnoreDeviceNeedsServer243)
{
    struct Case {
        uint8_t major, minor, revision;
        bool supported;
    };
    // 2.4.3 is the first supported version, and the cases pin a major-then-minor-then-revision
    // order, so 2.4.255 and 255.0.0 pass while 2.3.9 fails.
    const Case cases[] = {
        {2, 4, 2, false}, {2, 3, 9, false}, {1, 9, 9, false}, {0, 0, 0, false}, {2, 4, 3, true},
        {2, 5, 0, true},  {3, 0, 0, true},  {2, 4, 255, true}, {255, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.revision));
        EXPECT_EQ(serverSupportsIgnoreDevice(c.major, c.minor, c.revision), c.supported);
    }
    EXPECT_EQ(ignoreDeviceRefusalText(2, 4, 2),
              "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
}
