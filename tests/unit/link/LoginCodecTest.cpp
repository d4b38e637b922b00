/*
 * Tests logincodec. parseLoginAck reads the login acknowledgement, whose later fields count only
 * when the data length reaches them, and which cleans its texts up into valid, printable UTF-8.
 * The builders for the login, client-ready, ping, time-answer and server-debug-level messages are
 * checked byte for byte. fullAck writes every field once and then cuts the image short, so the
 * threshold cases differ only in data length.
 */
#include "link/LoginCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace logincodec;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes no terminator; the zero-filled buffer around the text supplies it.
void put(Bytes& b, size_t at, const std::string& text) { std::memcpy(b.data() + at, text.data(), text.size()); }

void putLE32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A login acknowledgement image with every field set, positions counted in
// the whole message; cut to 33 + dataLength bytes.
Bytes fullAck(uint32_t dataLength, uint8_t version = 8)
{
    // Field map within the whole message: type at 0, version at 33, name 34–161, serial 162–198,
    // reserved 199–200, uuid 201–216, version numbers 217–219, remote admin 220, hostname 221–476,
    // interface 477–732, lumeno flags 733–734, lumeno id 735–750, pin 751–754, authorised 755,
    // UASP 756.
    Bytes b(33 + 724, 0);
    b[0] = 1;
    b[33] = version;
    put(b, 34, "Lab Hub");
    put(b, 162, "SER-0042");
    b[199] = 0xEE;  // reserved, never text
    b[200] = 0xEE;
    for (int i = 0; i < 16; ++i)
        b[201 + i] = static_cast<uint8_t>(0x10 + i);
    b[217] = 6;
    b[218] = 2;
    b[219] = 3;
    b[220] = 1;
    put(b, 221, "hub.lan");
    put(b, 477, "eth0");
    b[733] = 1;
    b[734] = 7;
    for (int i = 0; i < 16; ++i)
        b[735 + i] = static_cast<uint8_t>(0xA0 + i);
    b[751] = 9;
    b[752] = 8;
    b[753] = 7;
    b[754] = 6;
    b[755] = 0x42;
    b[756] = 5;
    // The cut comes before the length is written, so bytes 29–32 always hold the final data
    // length, even for a bare 33-byte header.
    b.resize(33 + dataLength, 0);
    putLE32(b, 29, dataLength);
    return b;
}

MessagePtr toMessage(const Bytes& b) { return copyMessage(b.data(), b.size()); }

std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

std::string bytesAt(const MessageHeader& m, size_t at, size_t n)
{
    return std::string(reinterpret_cast<const char*>(m.bytes()) + at, n);
}

}  // namespace

TEST(LoginCodec, AckFieldsFollowDataLengthThresholds)
{
    struct Case {
        uint32_t dataLength;
        bool remoteAdmin;
        const char* hostname;
        const char* interfaceName;
        bool lumeno;    // available, enabled, id
        bool pin;       // pin and authorised byte
        bool uasp;
    };
    // A field counts once the message reaches its last byte. Remote admin at 220 needs 33 + 188 =
    // 221 bytes, and the hostname ends at 476, so it needs 444. The interface needs 700, the
    // lumeno id 718, the authorised byte 723, and UASP at 756 needs 724.
    const Case cases[] = {
        {187, false, "", "", false, false, false},
        {188, true, "", "", false, false, false},
        {443, true, "", "", false, false, false},
        {444, true, "hub.lan", "", false, false, false},
        {699, true, "hub.lan", "", false, false, false},
        {700, true, "hub.lan", "eth0", false, false, false},
        {717, true, "hub.lan", "eth0", false, false, false},
        {718, true, "hub.lan", "eth0", true, false, false},
        {722, true, "hub.lan", "eth0", true, false, false},
        {723, true, "hub.lan", "eth0", true, true, false},
        {724, true, "hub.lan", "eth0", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        MessagePtr m = toMessage(fullAck(c.dataLength));
        std::optional<LoginAck> ack = parseLoginAck(*m);
        ASSERT_TRUE(ack.has_value());
        // The protocol version is byte 33, the first data byte.
        EXPECT_EQ(ack->protocolVersion, 8);
        ASSERT_TRUE(ack->serverNamed);
        EXPECT_EQ(utf8(ack->serverName), "Lab Hub");
        EXPECT_EQ(utf8(ack->serverSerial), "SER-0042");
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(ack->uuid[i], 0x10 + i);
        EXPECT_EQ(ack->serverMajor, 6);
        EXPECT_EQ(ack->serverMinor, 2);
        EXPECT_EQ(ack->serverRevision, 3);
        EXPECT_EQ(ack->remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(utf8(ack->hostname), c.hostname);
        EXPECT_EQ(utf8(ack->interfaceName), c.interfaceName);
        EXPECT_EQ(ack->lumenoAvailable, c.lumeno);
        EXPECT_EQ(ack->lumenoEnabled, c.lumeno);
        // Lumeno fields the message is too short for read as zero.
        EXPECT_EQ(ack->lumenoId[0], c.lumeno ? 0xA0 : 0);
        EXPECT_EQ(ack->lumenoId[15], c.lumeno ? 0xAF : 0);
        EXPECT_EQ(ack->lumenoPin, (c.pin ? std::array<uint8_t, 4>{9, 8, 7, 6} : std::array<uint8_t, 4>{}));
        EXPECT_EQ(ack->lumenoAuthorized, c.pin ? 0x42 : 0);
        EXPECT_EQ(ack->uaspSupported, c.uasp);
    }
}

// The ack's texts are UTF-8 and arrive without controls or characters XML
// cannot carry.
TEST(LoginCodec, AckTextsArePrintable)
{
    // The hostile text holds ESC, BEL, a newline and U+FFFE. In the expected text each of them
    // becomes U+FFFD, the replacement character, while "]0;x" and the "ü" survive.
    const std::string hostile = "K\xc3\xbc" "che\x1b]0;x\x07\n\xef\xbf\xbe";
    const std::string expected = "K\xc3\xbc" "che\xef\xbf\xbd]0;x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
    const size_t fields[] = {34, 162, 221, 477};
    for (size_t at : fields) {
        SCOPED_TRACE(at);
        Bytes b = fullAck(724);
        // Zeroes the start of the field so a zero byte follows the shorter hostile text.
        std::memset(b.data() + at, 0, 20);
        put(b, at, hostile);
        std::optional<LoginAck> ack = parseLoginAck(*toMessage(b));
        ASSERT_TRUE(ack.has_value());
        const std::string texts[] = {utf8(ack->serverName), utf8(ack->serverSerial), utf8(ack->hostname),
                                     utf8(ack->interfaceName)};
        // Picks the text that was parsed from the field just overwritten.
        EXPECT_EQ(texts[at == 34 ? 0 : at == 162 ? 1 : at == 221 ? 2 : 3], expected);
    }
}

TEST(LoginCodec, AckByteValuesAreInterpretedAsGiven)
{
    // remoteAdmin only for exactly 1; the other flags for any non-zero byte.
    Bytes b = fullAck(724);
    // 2 is not exactly 1, so remote admin reads false, while 0x80 still sets lumeno enabled.
    b[220] = 2;
    b[733] = 0;
    b[734] = 0x80;
    b[756] = 0;
    std::optional<LoginAck> ack = parseLoginAck(*toMessage(b));
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->remoteAdmin);
    EXPECT_FALSE(ack->lumenoAvailable);
    EXPECT_TRUE(ack->lumenoEnabled);
    EXPECT_FALSE(ack->uaspSupported);

    // A name field that begins with a zero byte names nothing.
    b = fullAck(724, 7);
    // A zero at 34 means no name, and the other version byte is reported as given.
    b[34] = 0;
    ack = parseLoginAck(*toMessage(b));
    ASSERT_TRUE(ack.has_value());
    EXPECT_FALSE(ack->serverNamed);
    EXPECT_EQ(ack->protocolVersion, 7);
}

TEST(LoginCodec, ShortOrForeignAcksAreRefused)
{
    // 186 is one short of the 187 data bytes needed to reach the revision byte at 219.
    for (uint32_t dataLength : {0u, 1u, 186u}) {
        SCOPED_TRACE(dataLength);
        EXPECT_FALSE(parseLoginAck(*toMessage(fullAck(dataLength))).has_value());
    }
    Bytes other = fullAck(724);
    // 16 is not the acknowledgement type 1, so the image is refused whatever its length.
    other[0] = 16;
    EXPECT_FALSE(parseLoginAck(*toMessage(other)).has_value());
}

TEST(LoginCodec, UnterminatedAckTextsEndAtTheirField)
{
    // Every text field full, the bytes after each non-zero: each text is its
    // whole field and nothing after it. The interface field ends the message.
    Bytes b = fullAck(700);
    // Field widths are 128, 37, 256 and 256 bytes. The serial runs straight into the 0xEE reserved
    // bytes, so the parse has to stop at the field's end. With data length 700 the interface
    // field's last byte, 732, is the message's last byte.
    std::memset(b.data() + 34, 'N', 128);
    std::memset(b.data() + 162, 'S', 37);
    std::memset(b.data() + 221, 'h', 256);
    std::memset(b.data() + 477, 'i', 256);
    std::optional<LoginAck> ack = parseLoginAck(*toMessage(b));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(utf8(ack->serverName), std::string(128, 'N'));
    EXPECT_EQ(utf8(ack->serverSerial), std::string(37, 'S'));
    EXPECT_EQ(utf8(ack->hostname), std::string(256, 'h'));
    EXPECT_EQ(utf8(ack->interfaceName), std::string(256, 'i'));
}

TEST(LoginCodec, AckTextsAreUtf8)
{
    Bytes b = fullAck(444);
    // The six bytes include the terminating zero.
    put(b, 34, std::string("Caf\xc3\xa9\0", 6));
    std::optional<LoginAck> ack = parseLoginAck(*toMessage(b));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->serverName, wxString::FromUTF8("Caf\xc3\xa9"));

    // Bytes that are not UTF-8 (here a value above U+10FFFF) are replaced,
    // so the name can be stored and written back.
    put(b, 34, std::string("a\xf4\x90\x80\x80z\0", 7));
    ack = parseLoginAck(*toMessage(b));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(utf8(ack->serverName), "a\xef\xbf\xbdz");
}

TEST(LoginCodec, LoginUserName)
{
    struct Case {
        bool android;
        const char* sudo;
        const char* expected;
    };
    // Off Android, a non-empty sudo name gives "sudo (sudo)", or else "real name (login)". On
    // Android the result is always "android".
    const Case cases[] = {
        {false, "bob", "bob (bob)"},
        {false, "", "Alice Smith (alice)"},
        {true, "bob", "android"},
        {true, "", "android"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(utf8(loginUserName(c.android, c.sudo, "Alice Smith", "alice")), c.expected);
    }
}

TEST(LoginCodec, LoginMessageLayout)
{
    const std::string longHost(100, 'x');
    // 161 = 33 + 128: a 64-byte user field at 33 and a 64-byte host field at 97. The 100-byte host
    // is cut to 63 bytes plus a zero.
    MessagePtr m = buildLoginMessage("alice (alice)", longHost);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 161u);
    Bytes expected(161, 0);
    putLE32(expected, 29, 128);
    put(expected, 33, "alice (alice)");
    put(expected, 97, std::string(63, 'x'));
    EXPECT_EQ(Bytes(m->bytes(), m->bytes() + m->size()), expected);

    // A user name of 64 bytes or more keeps a zero byte at the field's end.
    m = buildLoginMessage(std::string(80, 'u'), "h");
    EXPECT_EQ(bytesAt(*m, 33, 64), std::string(63, 'u') + '\0');
    EXPECT_EQ(bytesAt(*m, 97, 2), std::string("h\0", 2));
}

TEST(LoginCodec, KeepAliveAndClockMessages)
{
    MessagePtr ready = buildClientReady();
    MessagePtr ping = buildPing();
    ASSERT_TRUE(ready && ping);
    // Client-ready is type 9 and ping type 10, each a bare zero header.
    EXPECT_EQ(Bytes(ready->bytes(), ready->bytes() + ready->size()), [] { Bytes b(33, 0); b[0] = 9; return b; }());
    EXPECT_EQ(Bytes(ping->bytes(), ping->bytes() + ping->size()), [] { Bytes b(33, 0); b[0] = 10; return b; }());

    // The time is cut to its low 32 bits.
    MessagePtr time = buildTimeAnswer(static_cast<std::time_t>(0x123456789LL));
    ASSERT_TRUE(time);
    Bytes expected(37, 0);
    expected[0] = 15;
    putLE32(expected, 29, 4);
    putLE32(expected, 33, 0x23456789);
    EXPECT_EQ(Bytes(time->bytes(), time->bytes() + time->size()), expected);
}

TEST(LoginCodec, ServerDebugLevelField)
{
    struct Case {
        std::string text;
        std::string field;   // the 32 bytes at 34
    };
    // 66 = 33 + 33: the level byte at 33 and a 32-byte text field at 34 with no room kept for a
    // terminator. 32 characters fill it, and 40 are cut to 32.
    const Case cases[] = {
        {"usb", std::string("usb") + std::string(29, '\0')},
        {"", std::string(32, '\0')},
        {std::string(32, 'd'), std::string(32, 'd')},
        {std::string(40, 'e'), std::string(32, 'e')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MessagePtr m = buildSetServerDebugLevel(5, c.text);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->size(), 66u);
        EXPECT_EQ(m->type(), 46);
        EXPECT_EQ(m->dataLength(), 33u);
        EXPECT_EQ(m->bytes()[33], 5);
        EXPECT_EQ(bytesAt(*m, 34, 32), c.field);
    }
}
