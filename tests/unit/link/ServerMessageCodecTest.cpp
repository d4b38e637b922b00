/*
 * Checks the server-message decoders against hand-built message images. Each test lays out a
 * 33-byte header (type at 0, address at 25, data length at 29) and a data body with Image, turns
 * it into a message with copyMessage and compares the decoded fields. Device and server-config
 * records are cut to growing data lengths to show that each optional field appears only once the
 * body holds all of it. Further tests cover text cleaning, small and opaque bodies, refusal of
 * short bodies and foreign types, the bind-status mapping, the UASP descriptor rewrite and the
 * repacking of compact isochronous answers into per-packet slots.
 */
#include "link/ServerMessageCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace servermsg;

namespace {

using Bytes = std::vector<uint8_t>;

// A message image: header with the type, address and dataLength, then zero
// data bytes. Positions below are positions in the whole message.
struct Image {
    Bytes b;
    // The vector is sized 33 + dataLength and zero-filled, so every field the caller does not set
    // decodes as zero or as an empty text; e.g. Image(16, 499) holds 532 bytes.
    Image(uint8_t type, uint32_t dataLength, uint32_t address = 0) : b(33 + dataLength, 0)
    {
        b[0] = type;
        le32(25, address);
        le32(29, dataLength);
    }
    // The writers store little-endian and return *this so calls chain. None of them grows the
    // vector, so each position must lie inside the 33 + dataLength bytes.
    Image& le16(size_t at, uint16_t v)
    {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Image& le32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Image& le64(size_t at, uint64_t v)
    {
        // Low word first, so the whole value sits little-endian across the eight bytes at `at`.
        le32(at, static_cast<uint32_t>(v));
        return le32(at + 4, static_cast<uint32_t>(v >> 32));
    }
    Image& text(size_t at, const std::string& s)
    {
        // Copies s.size() bytes with no terminator; any zero after the text comes from the image's
        // initial zeros or from an earlier fill.
        std::memcpy(b.data() + at, s.data(), s.size());
        return *this;
    }
    Image& fill(size_t at, size_t n, uint8_t v)
    {
        std::memset(b.data() + at, v, n);
        return *this;
    }
    // Keeps the first 33 + dataLength bytes and says so in the header.
    Image& cut(uint32_t dataLength)
    {
        // Shrinking drops trailing fields. The header length is rewritten to match, so the decoder
        // sees a consistent message.
        b.resize(33 + dataLength);
        return le32(29, dataLength);
    }
    // Decodes from a fresh copy on each call, so a test can change b afterwards and decode again.
    MessagePtr message() const { return copyMessage(b.data(), b.size()); }
};

// Turns a decoded wxString into UTF-8 bytes so expectations can be written as byte strings.
std::string utf8(const wxString& s) { return std::string(s.utf8_str()); }

// A device record with every field set, 499 data bytes.
Image fullDevice()
{
    // Positions used below: ids at 33 and 35, 64-byte vendor and product texts at 37 and 101,
    // address at 165, state at 169, a 16-byte UUID at 170, an IPv4 address at 186, nickname at
    // 190, the configuration and first-interface bytes at 254 to 258, client id at 259, a 16-byte
    // IPv6 address at 323, a 128-byte serial at 339, host name at 467, and the hide flag at 531,
    // the last byte of the 532-byte message.
    Image m(16, 499);
    m.le16(33, 0x1234).le16(35, 0xabcd).text(37, "Acme").text(101, "Widget").le32(165, 0x00020003);
    m.b[169] = 0x03;
    for (int i = 0; i < 16; ++i)
        m.b[170 + i] = static_cast<uint8_t>(0x40 + i);
    m.b[186] = 10;
    m.b[187] = 0;
    m.b[188] = 0;
    m.b[189] = 7;
    m.text(190, "Scanner");
    m.b[254] = 1;
    m.b[255] = 2;
    m.b[256] = 8;
    m.b[257] = 6;
    m.b[258] = 0x50;
    m.text(259, "client-7");
    for (int i = 0; i < 16; ++i)
        m.b[323 + i] = static_cast<uint8_t>(0xF0 + i);
    m.text(339, "SN123");
    m.text(467, "laptop");
    m.b[531] = 2;
    return m;
}

}  // namespace

TEST(ServerMessageCodec, DeviceRecordFieldsFollowDataLength)
{
    // Expected values for the trailing optional fields at one cut; the fixed fields must decode
    // the same at every length.
    struct Case {
        uint32_t dataLength;
        const char* clientId;
        bool ip6;
        const char* serial;
        const char* hostname;
        bool hide;
    };
    // Each field appears only when the body holds all of it. The client id spans 259 to 322, so
    // 289 data bytes (ending at 321) leave it empty and 290 bring it in. Likewise 306 brings the
    // IPv6 address, 434 the serial, 498 the host name and 499 the hide flag. 226 ends right after
    // the protocol byte at 258.
    const Case cases[] = {
        {226, "", false, "", "", false},
        {289, "", false, "", "", false},
        {290, "client-7", false, "", "", false},
        {305, "client-7", false, "", "", false},
        {306, "client-7", true, "", "", false},
        {433, "client-7", true, "", "", false},
        {434, "client-7", true, "SN123", "", false},
        {497, "client-7", true, "SN123", "", false},
        {498, "client-7", true, "SN123", "laptop", false},
        {499, "client-7", true, "SN123", "laptop", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        // fullDevice() is rebuilt each round because cut shrinks the image it is called on.
        std::optional<DeviceEvent> d = decodeDeviceChanged(*fullDevice().cut(c.dataLength).message());
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->idVendor, 0x1234);
        EXPECT_EQ(d->idProduct, 0xabcd);
        EXPECT_EQ(utf8(d->vendor), "Acme");
        EXPECT_EQ(utf8(d->product), "Widget");
        EXPECT_EQ(d->address, 0x00020003u);
        EXPECT_EQ(d->state, 3);
        EXPECT_EQ(d->boundConnectionUUID[0], 0x40);
        EXPECT_EQ(d->boundConnectionUUID[15], 0x4F);
        EXPECT_EQ(d->boundConnectionIp, (std::array<uint8_t, 4>{10, 0, 0, 7}));
        EXPECT_EQ(utf8(d->nickname), "Scanner");
        EXPECT_EQ(d->numConfigurations, 1);
        EXPECT_EQ(d->numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(d->firstInterfaceClass, 8);
        EXPECT_EQ(d->firstInterfaceSubClass, 6);
        EXPECT_EQ(d->firstInterfaceProtocol, 0x50);
        EXPECT_EQ(utf8(d->clientId), c.clientId);
        EXPECT_EQ(d->boundConnectionIp6[0], c.ip6 ? 0xF0 : 0);
        EXPECT_EQ(d->boundConnectionIp6[15], c.ip6 ? 0xFF : 0);
        EXPECT_EQ(utf8(d->deviceSerial), c.serial);
        EXPECT_EQ(utf8(d->boundClientHostname), c.hostname);
        EXPECT_EQ(d->hideClientInfo, c.hide);
        // The connection's own fields are the caller's.
        EXPECT_EQ(d->connectionId, 0);
        EXPECT_TRUE(d->serverName.empty());
    }
}

TEST(ServerMessageCodec, DeviceStateKeepsTwoLowBits)
{
    // The state byte is masked to its two low bits: 0xfd gives 1 and 0x04 gives 0, so higher bits
    // never reach state.
    const std::pair<uint8_t, uint8_t> cases[] = {{0xff, 3}, {0x04, 0}, {0x02, 2}, {0x01, 1}, {0xfd, 1}, {0x00, 0}};
    for (const auto& [byte, state] : cases) {
        SCOPED_TRACE(int(byte));
        Image m = fullDevice();
        m.b[169] = byte;
        EXPECT_EQ(decodeDeviceChanged(*m.message())->state, state);
    }
}

TEST(ServerMessageCodec, UnterminatedTextsEndAtTheirField)
{
    // Each text fills its field and the byte after it is not zero.
    Image m = fullDevice();
    // Neighbouring fields are filled too, so a decoder that read past a field's width would pick
    // up the next field's letters.
    m.fill(37, 64, 'V').fill(101, 64, 'P').fill(190, 64, 'N').fill(259, 64, 'C').fill(339, 128, 'S');
    m.fill(467, 64, 'H');
    std::optional<DeviceEvent> d = decodeDeviceChanged(*m.message());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(utf8(d->vendor), std::string(64, 'V'));
    EXPECT_EQ(utf8(d->product), std::string(64, 'P'));
    EXPECT_EQ(utf8(d->nickname), std::string(64, 'N'));
    EXPECT_EQ(utf8(d->clientId), std::string(64, 'C'));
    EXPECT_EQ(utf8(d->deviceSerial), std::string(128, 'S'));
    EXPECT_EQ(utf8(d->boundClientHostname), std::string(64, 'H'));

    // The host name field ends the message at 498 bytes.
    d = decodeDeviceChanged(*m.cut(498).message());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(utf8(d->boundClientHostname), std::string(64, 'H'));

    // Texts that run to the end of the body end there.
    Image text(79, 5);
    text.text(33, "hello");
    // Five data bytes with no terminator: the text ends at the body's end, not at a zero.
    EXPECT_EQ(utf8(*decodeServerText(*text.message())), "hello");
    // Type 41 with 165 data bytes ends at 198, so the serial starting at 161 has only 37 bytes
    // before the body ends and decodes to exactly those.
    Image config(41, 165);
    config.fill(33, 128, 'n').fill(161, 37, 's');
    std::optional<ServerConfigChangedEvent> c = decodeServerConfigChanged(*config.message());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(utf8(c->serverName), std::string(128, 'n'));
    EXPECT_EQ(utf8(c->serverSerial), std::string(37, 's'));
}

TEST(ServerMessageCodec, ServerConfigFieldsFollowDataLength)
{
    // 192 data bytes make a 225-byte message: name at 33, serial at 161, four 0xEE bytes at 198
    // that none of the checked fields take, the two lumeno flags at 202 and 203, the 16-byte id at
    // 204, the pin at 220 and the authorized byte at 224.
    Image full(41, 192);
    full.text(33, "Caf\xc3\xa9 Hub").text(161, "SER-9").fill(198, 4, 0xEE);
    full.b[202] = 1;
    full.b[203] = 3;
    for (int i = 0; i < 16; ++i)
        full.b[204 + i] = static_cast<uint8_t>(0x60 + i);
    full.le32(220, 0x04030201);
    full.b[224] = 0x55;

    struct Case {
        uint32_t dataLength;
        bool lumeno;
        bool pin;
    };
    // Fields appear only whole. 186 bytes end at 218, one short of the id, while 187 bring in both
    // flags and the id. The pin and the authorized byte come only together at 192; 191 already
    // holds the pin's bytes at 220 to 223 yet leaves both zero.
    for (const Case& c : {Case{165, false, false}, Case{186, false, false}, Case{187, true, false},
                          Case{191, true, false}, Case{192, true, true}}) {
        SCOPED_TRACE(c.dataLength);
        // A copy per round, since cut changes the image in place.
        Image m = full;
        std::optional<ServerConfigChangedEvent> e = decodeServerConfigChanged(*m.cut(c.dataLength).message());
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->serverName, wxString::FromUTF8("Caf\xc3\xa9 Hub"));
        EXPECT_EQ(utf8(e->serverSerial), "SER-9");
        EXPECT_EQ(e->lumenoAvailable, c.lumeno ? 1 : 0);
        EXPECT_EQ(e->lumenoEnabled, c.lumeno ? 1 : 0);
        EXPECT_EQ(e->lumenoId[0], c.lumeno ? 0x60 : 0);
        EXPECT_EQ(e->lumenoId[15], c.lumeno ? 0x6F : 0);
        EXPECT_EQ(e->lumenoPin, (c.pin ? std::array<uint8_t, 4>{1, 2, 3, 4} : std::array<uint8_t, 4>{}));
        EXPECT_EQ(e->lumenoAuthorized, c.pin ? 0x55 : 0);
    }

    // A name field that begins with a zero byte gives an empty name.
    Image empty = full;
    empty.b[33] = 0;
    EXPECT_TRUE(decodeServerConfigChanged(*empty.message())->serverName.empty());
}

// Every text a server sends is UTF-8 whatever the locale, and arrives without
// controls or characters XML cannot carry; texts of several lines keep their
// line feeds and tabs.
TEST(ServerMessageCodec, ServerTextsAreUtf8AndPrintable)
{
    const std::string hostile = "K\xc3\xbc" "che\x1b[31m\x07\r\n\t\xef\xbf\xbf\xc2\x9b\xff";
    // `name` is `hostile` with each control, each character XML cannot carry and each invalid byte
    // replaced by U+FFFD; `lines` differs only in keeping the line feed and the tab.
    const std::string name = "K\xc3\xbc" "che\xef\xbf\xbd[31m\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
    const std::string lines = "K\xc3\xbc" "che\xef\xbf\xbd[31m\xef\xbf\xbd\xef\xbf\xbd\n\t"
                              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
    // Clears the whole 64-byte field first, so nothing of fullDevice's text remains after the 21
    // bytes written.
    const auto device = [&](size_t at) {
        Image m = fullDevice();
        m.fill(at, 64, 0).text(at, hostile);
        return *decodeDeviceChanged(*m.message());
    };
    // Starts from an all-zero 192-byte config body, so the text is followed by zeros.
    const auto config = [&](size_t at) {
        Image m(41, 192);
        m.text(at, hostile);
        return *decodeServerConfigChanged(*m.message());
    };
    // Sizes the body so that `hostile` ends exactly at the message's end; e.g. type 45 with the
    // text at 65 gets 32 + 21 = 53 data bytes, the first 32 left zero.
    const auto body = [&](uint8_t type, size_t at) {
        Image m(type, static_cast<uint32_t>(at - 33 + hostile.size()));
        return m.text(at, hostile);
    };
    struct Case {
        const char* name;
        // Decoding is deferred into the loop, so each case runs under its own SCOPED_TRACE.
        std::function<wxString()> decoded;
        const std::string& expected;
    };
    const Case cases[] = {
        {"vendor", [&] { return device(37).vendor; }, name},
        {"product", [&] { return device(101).product; }, name},
        {"nickname", [&] { return device(190).nickname; }, name},
        {"clientId", [&] { return device(259).clientId; }, name},
        {"deviceSerial", [&] { return device(339).deviceSerial; }, name},
        {"boundClientHostname", [&] { return device(467).boundClientHostname; }, name},
        {"serverName", [&] { return config(33).serverName; }, name},
        {"serverSerial", [&] { return config(161).serverSerial; }, name},
        {"messageKey", [&] { return *decodeServerMessageKey(*body(24, 33).message()); }, name},
        {"message", [&] { return *decodeServerMessage(*body(45, 65).message()); }, lines},
        {"reverseClients", [&] { return decodeListReverseClientsAck(*body(65, 33).message())->clients; }, lines},
        {"serverText", [&] { return *decodeServerText(*body(79, 33).message()); }, lines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(c.decoded()), c.expected);
    }
}

TEST(ServerMessageCodec, SmallBodies)
{
    // Signed fields come from unsigned little-endian words: 0xfffffffe reads back as status -2,
    // and the address comes from the header, not the body.
    std::optional<UnbindAckEvent> unbind = decodeUnbindAck(*Image(7, 4, 0x10005).le32(33, 0xfffffffe).message());
    ASSERT_TRUE(unbind.has_value());
    EXPECT_EQ(unbind->address, 0x10005u);
    EXPECT_EQ(unbind->status, -2);

    // 0xfffffffa is -6. The body is 60 bytes, though the status uses only its first 4.
    std::optional<BindAck> bind = decodeBindAck(*Image(39, 60, 77).le32(33, 0xfffffffa).message());
    ASSERT_TRUE(bind.has_value());
    EXPECT_EQ(bind->address, 77u);
    EXPECT_EQ(bind->status, kBindStatusWaitUntilFree);

    EXPECT_EQ(decodeSetPortPowerAck(*Image(49, 4).le32(33, 0xffffffff).message()), -1);

    // A 64-bit body read as signed: 0xfffffffffffffff6 is -10.
    std::optional<GetTimeInUseAckPayload> time =
        decodeTimeInUseAck(*Image(82, 8, 9).le64(33, 0xfffffffffffffff6ull).message());
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->address, 9u);
    EXPECT_EQ(time->timeInUse, -10);

    // A body of zero bytes is enough; the header address is the whole answer.
    std::optional<QualifiedAddressPayload> use = decodeUseDeviceRequest(*Image(67, 0, 0x30002).message());
    ASSERT_TRUE(use.has_value());
    EXPECT_EQ(use->address, 0x30002u);

    // The literal converts to std::string at its first zero, so only the seven letters are written
    // and the rest of the 12 bytes stays zero.
    EXPECT_EQ(utf8(*decodeServerMessageKey(*Image(24, 12).text(33, "MSG_KEY\0zz").message())), "MSG_KEY");
    // Type 45 skips a 32-byte prefix and decodes from 65. With exactly 32 data bytes the text is
    // empty rather than refused.
    EXPECT_EQ(utf8(*decodeServerMessage(*Image(45, 40).fill(33, 32, 'x').text(65, "Hi there").message())),
              "Hi there");
    EXPECT_EQ(utf8(*decodeServerMessage(*Image(45, 32).fill(33, 32, 'x').message())), "");
    EXPECT_EQ(utf8(decodeListReverseClientsAck(*Image(65, 30).text(33, "10.0.0.2:17600").message())->clients),
              "10.0.0.2:17600");
    EXPECT_EQ(utf8(*decodeServerText(*Image(79, 0).message())), "");
}

TEST(ServerMessageCodec, OpaqueAnswersAreCopied)
{
    Image m(55, 5);
    // The std::string is built with an explicit length of 5, so the zero byte inside is kept.
    m.text(33, std::string("\x01\x00\x02\xff\x7f", 5));
    std::optional<StartServerAdminPayload> admin = decodeStartServerAdminAck(*m.message());
    ASSERT_TRUE(admin.has_value());
    ASSERT_EQ(admin->length, 5);
    EXPECT_EQ(Bytes(admin->data, admin->data + 5), (Bytes{1, 0, 2, 0xff, 0x7f}));

    // Only the type changes; the same five bytes decode as an exec response.
    m.b[0] = 57;
    std::optional<RemoteExecResponse> exec = decodeRemoteExecResponse(*m.message());
    ASSERT_TRUE(exec.has_value());
    ASSERT_EQ(exec->length, 5);
    EXPECT_EQ(Bytes(exec->data, exec->data + 5), (Bytes{1, 0, 2, 0xff, 0x7f}));

    // An empty body is accepted, leaving length 0 and a null data pointer.
    std::optional<RemoteExecResponse> none = decodeRemoteExecResponse(*Image(57, 0).message());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->length, 0);
    EXPECT_EQ(none->data, nullptr);
}

TEST(ServerMessageCodec, ShortBodiesAndForeignTypesAreRefused)
{
    // Each decoder with its type and the data bytes its fixed part needs.
    struct Case {
        const char* name;
        uint8_t type;
        uint32_t minData;
        std::function<bool(const MessageHeader&)> decodes;
    };
    const Case cases[] = {
        {"unbind", 7, 4, [](const MessageHeader& m) { return decodeUnbindAck(m).has_value(); }},
        {"control", 14, 16, [](const MessageHeader& m) { return decodeControlTransferAck(m).has_value(); }},
        {"device", 16, 226, [](const MessageHeader& m) { return decodeDeviceChanged(m).has_value(); }},
        {"key", 24, 0, [](const MessageHeader& m) { return decodeServerMessageKey(m).has_value(); }},
        {"bind", 39, 4, [](const MessageHeader& m) { return decodeBindAck(m).has_value(); }},
        {"config", 41, 165, [](const MessageHeader& m) { return decodeServerConfigChanged(m).has_value(); }},
        {"message", 45, 32, [](const MessageHeader& m) { return decodeServerMessage(m).has_value(); }},
        {"power", 49, 4, [](const MessageHeader& m) { return decodeSetPortPowerAck(m).has_value(); }},
        {"admin", 55, 0, [](const MessageHeader& m) { return decodeStartServerAdminAck(m).has_value(); }},
        {"exec", 57, 0, [](const MessageHeader& m) { return decodeRemoteExecResponse(m).has_value(); }},
        {"reverse", 65, 0, [](const MessageHeader& m) { return decodeListReverseClientsAck(m).has_value(); }},
        {"use", 67, 0, [](const MessageHeader& m) { return decodeUseDeviceRequest(m).has_value(); }},
        {"text", 79, 0, [](const MessageHeader& m) { return decodeServerText(m).has_value(); }},
        {"time", 82, 8, [](const MessageHeader& m) { return decodeTimeInUseAck(m).has_value(); }},
        {"iso", 76, 12, [](const MessageHeader& m) { return repackIsoCompactAck(m) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.decodes(*Image(c.type, c.minData).message()));
        // Decoders with no fixed part (minData 0) accept an empty body, so there is nothing
        // shorter to refuse.
        if (c.minData > 0) {
            EXPECT_FALSE(c.decodes(*Image(c.type, c.minData - 1).message()));
            EXPECT_FALSE(c.decodes(*Image(c.type, 0).message()));
        }
        // The type is 1, or 2 when the case's own type is 1; even with 600 spare bytes a foreign
        // type is refused.
        EXPECT_FALSE(c.decodes(*Image(c.type == 1 ? 2 : 1, c.minData + 600).message()));
    }
}

TEST(ServerMessageCodec, BindStatusToResult)
{
    // Negative statuses map to -status - 1 in every listed case (-1 to 1, -7 to 6, -8 to 7, -5 to
    // 4). 1 maps to 0, and 0 and 2 both give 4.
    const std::pair<int32_t, int32_t> cases[] = {{1, 0}, {-1, 1}, {-7, 6}, {-8, 7}, {-5, 4}, {0, 4}, {2, 4}};
    for (const auto& [status, result] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(bindAckResult(status), result);
    }
}

namespace {

// A control answer to GET_DESCRIPTOR(configuration) carrying `in`, with the
// actual length given separately.
Image controlAnswer(const Bytes& in, uint32_t actualLength, int32_t status = 0, uint32_t address = 5)
{
    // Data length 16 + in.size(): 16 fixed bytes for the setup fields, status and actual length,
    // then the descriptor bytes from 49.
    Image m(14, static_cast<uint32_t>(16 + in.size()), address);
    // bmRequestType 0x80 with bRequest 6 is a standard device-to-host GET_DESCRIPTOR. wValue
    // 0x0200 asks for the configuration descriptor, and wIndex 0 and wLength 255 go at 37 and 39.
    m.b[33] = 0x80;
    m.b[34] = 6;
    m.le16(35, 0x0200).le16(37, 0).le16(39, 255).le32(41, static_cast<uint32_t>(status)).le32(45, actualLength);
    if (!in.empty())
        std::memcpy(m.b.data() + 49, in.data(), in.size());
    return m;
}

// A 9-byte interface descriptor with two endpoints and subclass 6. Class 8 with protocol 0x62 is
// what gets rewritten, 0x50 what is written, and class 3 is left alone.
Bytes interfaceDescriptor(uint8_t cls, uint8_t protocol) { return {9, 4, 0, 0, 2, cls, 6, protocol, 0}; }

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(ServerMessageCodec, UaspRuleConditions)
{
    // An empty answer still decodes; the header address and the setup fields come back as written.
    std::optional<ControlTransferAck> ack = decodeControlTransferAck(*controlAnswer({}, 0).message());
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->address, 5u);
    EXPECT_EQ(ack->wValue, 0x0200);
    EXPECT_EQ(ack->wLength, 255);
    // The rule holds only with the second argument true and the third false.
    EXPECT_TRUE(uaspRuleApplies(*ack, true, false));
    EXPECT_FALSE(uaspRuleApplies(*ack, false, false));
    EXPECT_FALSE(uaspRuleApplies(*ack, true, true));

    struct Case {
        const char* name;
        std::function<void(ControlTransferAck&)> change;
    };
    // Each change breaks one condition of an otherwise matching answer: a failed transfer, a class
    // request, another request code, or a request for the device descriptor.
    const Case refused[] = {
        {"negative status", [](ControlTransferAck& a) { a.status = -1; }},
        {"class request", [](ControlTransferAck& a) { a.bmRequestType = 0xA1; }},
        {"other request", [](ControlTransferAck& a) { a.bRequest = 7; }},
        {"device descriptor", [](ControlTransferAck& a) { a.wValue = 0x0100; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ControlTransferAck a = *ack;
        c.change(a);
        EXPECT_FALSE(uaspRuleApplies(a, true, false));
    }
}

TEST(ServerMessageCodec, UaspInterfacesBecomeBulkOnly)
{
    // The first interface starts at offset 9, so its protocol byte is at 16. A following 7-byte
    // endpoint shifts later interfaces by 7.
    const Bytes config = {9, 2, 32, 0, 2, 1, 0, 0x80, 50};
    const Bytes endpoint = {7, 5, 0x81, 2, 0, 2, 0};
    struct Case {
        const char* name;
        Bytes in;
        uint32_t actualLength;  // 0: all of `in`
        size_t changed;
        std::vector<size_t> protocolBytes;  // offsets in `in` expected to hold 0x50 afterwards
        std::vector<size_t> untouched;      // offsets expected to keep 0x62
    };
    const Bytes uas = interfaceDescriptor(8, 0x62);
    const Bytes bot = interfaceDescriptor(8, 0x50);
    const Bytes hid = interfaceDescriptor(3, 0x62);
    // In "uas then bulk" the second interface starts at 25 and already holds 0x50 at 32, so only
    // one descriptor counts as changed. In the cut case the second interface spans 18 to 26, so an
    // actual length of 25 leaves its protocol byte outside and it is skipped. The same holds at 16
    // for a single interface.
    const Case cases[] = {
        {"uas then bulk", concat({config, uas, endpoint, bot}), 0, 1, {16, 32}, {}},
        {"other class", concat({config, hid}), 0, 0, {}, {16}},
        {"two uas", concat({config, uas, uas}), 0, 2, {16, 25}, {}},
        // The actual length ends inside the second interface descriptor.
        {"cut by actual length", concat({config, uas, uas}), 25, 1, {16}, {25}},
        {"protocol byte at the limit", concat({config, uas}), 16, 0, {}, {16}},
        // A zero length byte ends the walk instead of spinning on it.
        {"zero length", concat({config, {0, 4, 0, 0, 0, 8, 0, 0x62, 0}, uas}), 0, 0, {}, {16, 25}},
        // A claimed length past the carried data stops at the data's end.
        {"actual beyond data", concat({config, uas}), 5000, 1, {16}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t actual = c.actualLength != 0 ? c.actualLength : static_cast<uint32_t>(c.in.size());
        MessagePtr m = controlAnswer(c.in, actual).message();
        // The return value counts only descriptors actually rewritten.
        EXPECT_EQ(downgradeUaspInterfaces(*m), c.changed);
        // Descriptor bytes start at 49 in the message, after the header and the 16 fixed bytes.
        const uint8_t* in = m->bytes() + 49;
        for (size_t at : c.protocolBytes)
            EXPECT_EQ(in[at], 0x50) << at;
        for (size_t at : c.untouched)
            EXPECT_EQ(in[at], 0x62) << at;
        // Nothing but protocol bytes changes.
        Bytes expected = c.in;
        for (size_t at : c.protocolBytes)
            expected[at] = 0x50;
        EXPECT_EQ(Bytes(in, in + c.in.size()), expected);
    }
}

namespace {

// One packet descriptor as laid out in the answer: requested length, actual length and status, 12
// bytes in all.
struct IsoPacket {
    uint32_t length;
    uint32_t actual;
    uint32_t status;
};

// A compact isochronous answer: P at 33, 8 answer bytes at 37, descriptors
// at 45, then each packet's actual bytes back to back (packet i filled with
// the byte 'a' + i).
Image compactAnswer(const std::vector<IsoPacket>& packets, int32_t packedOverride = -1000)
{
    // packed is the sum of actual lengths and becomes P unless packedOverride, whose default of
    // -1000 means "not given", replaces it.
    uint32_t packed = 0;
    for (const IsoPacket& p : packets)
        packed += p.actual;
    // Data length is 12 fixed bytes (P and the 8 answer bytes), 12 per descriptor and the packed
    // bytes; e.g. actual lengths of 10, 20 and 30 give 12 + 36 + 60 = 108.
    Image m(76, static_cast<uint32_t>(12 + 12 * packets.size() + packed), 0x10002);
    // A 64-bit value at 17 that the repacked message must carry as its request handle.
    m.le64(17, 0x1122334455667788ull);
    m.le32(33, packedOverride != -1000 ? static_cast<uint32_t>(packedOverride) : packed);
    m.le32(37, 0xA1A2A3A4).le32(41, 0xB1B2B3B4);
    size_t at = 45;
    for (const IsoPacket& p : packets) {
        m.le32(at, p.length).le32(at + 4, p.actual).le32(at + 8, p.status);
        at += 12;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        // A distinct fill per packet lets the test see which slot each packet landed in.
        m.fill(at, packets[i].actual, static_cast<uint8_t>('a' + i));
        at += packets[i].actual;
    }
    return m;
}

}  // namespace

TEST(ServerMessageCodec, IsoCompactAnswerIsSpreadIntoSlots)
{
    // Each packet gets a slot of its requested length. Output data is 12 + 36 + 3 × 100 = 348
    // bytes, with packet i at 81 + 100 × i. The third status is non-zero, yet its 30 bytes are
    // still placed.
    const std::vector<IsoPacket> packets = {{100, 10, 0}, {100, 20, 0}, {100, 30, 0xffffffb9}};
    Image in = compactAnswer(packets);
    MessagePtr out = repackIsoCompactAck(*in.message());
    ASSERT_TRUE(out);
    // The compact type 76 becomes type 37.
    EXPECT_EQ(out->type(), 37);
    EXPECT_EQ(out->dataLength(), 348u);
    EXPECT_EQ(out->address(), 0x10002u);
    EXPECT_EQ(out->requestHandle(), 0x1122334455667788ull);
    // Bytes 33 to 44 and the descriptors are unchanged.
    EXPECT_EQ(Bytes(out->bytes() + 33, out->bytes() + 81), Bytes(in.b.begin() + 33, in.b.begin() + 81));
    const uint8_t* area = out->bytes() + 81;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), 10), std::string(10, 'a'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area) + 100, 20), std::string(20, 'b'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area) + 200, 30), std::string(30, 'c'));
}

TEST(ServerMessageCodec, IsoCompactAnswerSizesMustDescribeTheMessage)
{
    struct Case {
        const char* name;
        Image image;
        bool accepted;
    };
    // One packet gives 12 + 12 + 8 = 32 data bytes; five more cannot form a 12-byte descriptor and
    // are ignored.
    Image trailing = compactAnswer({{8, 8, 0}});
    trailing.b.resize(trailing.b.size() + 5);  // fewer than a descriptor left over: not a packet
    trailing.le32(29, static_cast<uint32_t>(trailing.b.size() - 33));
    // Two descriptors claim 5 and 10 actual bytes while P is 0 and the 15 data bytes are removed,
    // so the answer carries lengths but no data.
    Image noData = compactAnswer({{10, 5, 0}, {10, 10, 0}}, 0);  // an OUT transfer's answer
    noData.b.resize(noData.b.size() - 15);
    noData.le32(29, static_cast<uint32_t>(noData.b.size() - 33));
    // The refusals cover an actual length above the requested one, a negative P, a P past the
    // carried data, a P disagreeing with the actual lengths, and slot lengths whose total exceeds
    // the largest message, alone or only in sum.
    const Case cases[] = {
        {"no packets", compactAnswer({}), true},
        {"full packets", compactAnswer({{4, 4, 0}, {4, 4, 0}}), true},
        {"empty packets", compactAnswer({{0, 0, 0}, {16, 0, 0}}), true},
        {"trailing bytes", trailing, true},
        {"actual lengths without packet data", noData, true},
        {"packet longer than its slot", compactAnswer({{10, 20, 0}}), false},
        {"negative packed size", compactAnswer({{10, 5, 0}}, -1), false},
        {"packed size past the data", compactAnswer({{10, 5, 0}}, 60), false},
        {"actual lengths short of packed size", compactAnswer({{10, 5, 0}, {10, 5, 0}}, 4), false},
        {"slots beyond the largest message", compactAnswer({{0xffffffff, 1, 0}}), false},
        {"slots adding up beyond it", compactAnswer({{30000000, 1, 0}, {30000000, 1, 0}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr out = repackIsoCompactAck(*c.image.message());
        EXPECT_EQ(out != nullptr, c.accepted);
    }
}
