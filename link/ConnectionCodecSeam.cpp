/*
 * Encodes request bodies for the server and decodes its answers by reading fields at fixed message
 * offsets, with each body starting at offset 33. Each decoder first uses has() to check that its
 * fixed part fits. It then reads an optional trailing field only when the data length reaches past
 * it, so a shorter message leaves those fields as the caller had them. Builders allocate a message
 * of the exact body size and write little-endian numbers and bounded text into it. When allocation
 * fails, the builder returns the empty pointer unchanged.
 */
#include "link/ConnectionCodecSeam.h"

#include "core/DeviceEvent.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDeviceNicknamePayload.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cstring>

namespace connseam {

namespace {

// Whether `width` bytes at message offset `at` lie inside the message.
bool has(const MessageHeader& m, size_t at, size_t width)
{
    return at + width <= m.size();
}

// Text of at most `width` bytes at `at`, up to its first zero byte.
wxString textAt(const MessageHeader& m, size_t at, size_t width, bool utf8)
{
    // An offset at or past the end yields an empty string rather than a read. Otherwise the width
    // is clamped to the bytes that remain, so a text field cut short by the message end is still
    // read. For example, at=200 with width=64 in a 220-byte message reads at most 20 bytes.
    if (at >= m.size())
        return wxString();
    width = std::min(width, m.size() - at);
    const char* from = reinterpret_cast<const char*>(m.bytes() + at);
    size_t length = static_cast<size_t>(std::find(from, from + width, '\0') - from);
    return utf8 ? wxString::FromUTF8(from, length) : wxString(from, wxConvLibc, length);
}

// Does no bounds check, so the caller must already have shown with has() or a data-length test
// that N bytes at `at` lie inside the message.
template <size_t N>
void copyBytes(const MessageHeader& m, size_t at, std::array<uint8_t, N>& out)
{
    std::memcpy(out.data(), m.bytes() + at, N);
}

// Copies at most `width - 1` bytes of the converted text into a zeroed field.
void putText(uint8_t* field, size_t width, const wxCharBuffer& text)
{
    if (text.data() == nullptr)
        return;
    // Writes at most width - 1 bytes, so the field's last byte keeps its terminating zero. A null
    // buffer means the conversion failed, and the field is left as it is.
    std::memcpy(field, text.data(), std::min(std::strlen(text.data()), width - 1));
}

size_t utf8Length(const wxScopedCharBuffer& text)
{
    return text.data() == nullptr ? 0 : std::strlen(text.data());
}

// At most `max` bytes of the UTF-8 text into a zeroed field.
void putUtf8(uint8_t* field, const wxScopedCharBuffer& text, size_t max)
{
    const size_t n = std::min(utf8Length(text), max);
    if (n != 0)
        std::memcpy(field, text.data(), n);
}

}  // namespace

MessagePtr buildLogin(const wxString& userName, const wxString& hostName)
{
    // The body is two 64-byte fields, user name then host name, each written by putText.
    MessagePtr m = allocMessage(MSG_LOGIN, 128);
    if (!m)
        return m;
    putText(m->data(), 64, userName.mb_str(wxConvLibc));
    putText(m->data() + 64, 64, hostName.mb_str(wxConvLibc));
    return m;
}

bool parseLoginAck(const MessageHeader& m, LoginAckFields& out)
{
    const uint32_t n = m.dataLength();
    // The fixed part runs from offset 33 through 219 (33 + 187 = 220 bytes). Each later threshold
    // is the last byte read minus 33. For example, remoteAdmin at offset 220 needs a data length
    // above 187.
    if (!has(m, 33, 187))
        return false;
    // Resets every field to its default before reading, so fields past the end of a short answer
    // cannot carry values from an earlier call.
    out = LoginAckFields();
    out.protocolVersion = m.bytes()[33];
    out.serverName = textAt(m, 34, 128, true);
    out.serverSerial = textAt(m, 162, 37, true);
    copyBytes(m, 201, out.connectionUUID);
    out.serverMajor = m.bytes()[217];
    out.serverMinor = m.bytes()[218];
    out.serverRevision = m.bytes()[219];
    if (n > 187)
        out.remoteAdmin = m.bytes()[220] == 1;
    if (n > 443) {
        out.hasHostname = true;
        out.hostname = textAt(m, 221, 256, true);
    }
    if (n > 699) {
        out.hasInterfaceName = true;
        out.interfaceName = textAt(m, 477, 256, true);
    }
    if (n > 717) {
        out.hasLumeno = true;
        out.lumenoAvailable = m.bytes()[733] != 0;
        out.lumenoEnabled = m.bytes()[734] != 0;
        copyBytes(m, 735, out.lumenoId);
    }
    // lumenoAuthorized is kept as the raw byte rather than being reduced to a bool.
    if (n > 722) {
        out.hasLumenoPin = true;
        copyBytes(m, 751, out.lumenoPin);
        out.lumenoAuthorized = m.bytes()[755];
    }
    if (n > 723)
        out.uaspSupported = m.bytes()[756] != 0;
    return true;
}

bool decodeStatus32(const MessageHeader& m, int32_t& status)
{
    if (!has(m, 33, 4))
        return false;
    status = static_cast<int32_t>(le::get32(m.bytes() + 33));
    return true;
}

bool decodeTimeInUse(const MessageHeader& m, int64_t& timeInUse)
{
    if (!has(m, 33, 8))
        return false;
    timeInUse = static_cast<int64_t>(le::get64(m.bytes() + 33));
    return true;
}

bool decodeDeviceChanged(const MessageHeader& m, DeviceEvent& out)
{
    // The fixed part ends at offset 258. Vendor, product and nickname texts use the C library's
    // multibyte conversion, not UTF-8.
    if (!has(m, 33, 226))
        return false;
    const uint8_t* b = m.bytes();
    const uint32_t n = m.dataLength();
    out.idVendor = le::get16(b + 33);
    out.idProduct = le::get16(b + 35);
    out.vendor = textAt(m, 37, 64, false);
    out.product = textAt(m, 101, 64, false);
    out.address = le::get32(b + 165);
    // Only the low two bits of this byte form the state.
    out.state = static_cast<uint8_t>(b[169] & 3);
    copyBytes(m, 170, out.boundConnectionUUID);
    copyBytes(m, 186, out.boundConnectionIp);
    out.nickname = textAt(m, 190, 64, false);
    out.numConfigurations = b[254];
    out.numInterfacesInFirstConfiguration = b[255];
    out.firstInterfaceClass = b[256];
    out.firstInterfaceSubClass = b[257];
    out.firstInterfaceProtocol = b[258];
    // Each optional field follows the same rule as in parseLoginAck. For example, clientId ends at
    // offset 323, so it needs a data length above 323 - 33 = 289.
    if (n > 289)
        out.clientId = textAt(m, 259, 64, false);
    if (n > 305)
        copyBytes(m, 323, out.boundConnectionIp6);
    if (n > 433)
        out.deviceSerial = textAt(m, 339, 128, false);
    if (n > 497)
        out.boundClientHostname = textAt(m, 467, 64, false);
    if (n > 498)
        out.hideClientInfo = b[531] != 0;
    return true;
}

bool decodeServerConfigChanged(const MessageHeader& m, ServerConfigChangedEvent& out)
{
    if (!has(m, 33, 165))
        return false;
    const uint32_t n = m.dataLength();
    out.serverName = textAt(m, 33, 128, true);
    // The server name is read as UTF-8 while the serial uses the C library's conversion.
    out.serverSerial = textAt(m, 161, 37, false);
    if (n > 186) {
        out.lumenoAvailable = m.bytes()[202] != 0;
        out.lumenoEnabled = m.bytes()[203] != 0;
        copyBytes(m, 204, out.lumenoId);
    }
    if (n > 191) {
        copyBytes(m, 220, out.lumenoPin);
        out.lumenoAuthorized = m.bytes()[224];
    }
    return true;
}

bool decodeText(const MessageHeader& m, size_t offset, wxString& out)
{
    // An offset equal to the size is allowed and yields an empty string with true.
    if (offset > m.size())
        return false;
    out = textAt(m, offset, m.size() - offset, false);
    return true;
}

bool decodeCtrlTransferAck(const MessageHeader& m, CtrlTransferAck& out)
{
    if (!has(m, 33, 16))
        return false;
    const uint8_t* b = m.bytes();
    out.bmRequestType = b[33];
    out.bRequest = b[34];
    out.wValue = le::get16(b + 35);
    out.status = static_cast<int32_t>(le::get32(b + 41));
    out.actualLength = le::get32(b + 45);
    return true;
}

int downgradeUaspInterfaces(MessageHeader& m, uint32_t actualLength)
{
    // The descriptor data begins at offset 49, after the 16 bytes that decodeCtrlTransferAck
    // reads. It is bounded by both actualLength and the bytes actually present.
    if (m.size() < 49)
        return 0;
    const size_t available = m.size() - 49;
    const size_t length = std::min<size_t>(actualLength, available);
    uint8_t* d = m.bytes() + 49;
    int changed = 0;
    size_t offset = 0;
    // Walks standard USB descriptors, each starting with its length byte and then its type. Type 4
    // is an interface descriptor, where byte 5 is the class and byte 7 the protocol. Mass-storage
    // (class 8) interfaces using protocol 0x62 are rewritten to 0x50.
    while (offset + 1 < length) {
        const uint8_t descriptorLength = d[offset];
        if (d[offset + 1] == 4) {
            // Byte offset + 7 must lie inside the data. With length 20, an interface descriptor at
            // offset 13 stops the walk because 13 + 7 = 20.
            if (offset + 7 >= length)
                break;
            if (d[offset + 5] == 8 && d[offset + 7] == 0x62) {
                d[offset + 7] = 0x50;
                ++changed;
            }
        }
        if (descriptorLength == 0)
            break;  // would never advance
        offset += descriptorLength;
    }
    return changed;
}

bool repackIsoCompactAck(MessagePtr& message)
{
    MessageHeader& m = *message;
    if (!has(m, 33, 12))
        return false;
    const uint32_t dataLength = m.dataLength();
    const int32_t packed = static_cast<int32_t>(le::get32(m.bytes() + 33));
    // The first 4 data bytes give the packed payload size. The sum with 12 is done in 64 bits so
    // that a huge value cannot wrap past the test.
    if (packed < 0 || static_cast<uint64_t>(packed) + 12 > dataLength)
        return false;
    // What follows the 12-byte head and precedes the payload must be whole 12-byte descriptors,
    // each holding the packet's slot length and then its actual length. For example, a data length
    // of 136 with packed = 100 gives 24 bytes, which is two descriptors.
    const uint64_t descriptorBytes = dataLength - 12 - static_cast<uint32_t>(packed);
    if (descriptorBytes % 12 != 0)
        return false;
    const size_t count = static_cast<size_t>(descriptorBytes / 12);
    const uint8_t* descriptors = m.bytes() + 45;
    uint64_t slots = 0;
    uint64_t actualSum = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t length = le::get32(descriptors + 12 * i);
        const uint32_t actual = le::get32(descriptors + 12 * i + 4);
        if (actual > length)
            return false;
        slots += length;
        actualSum += actual;
    }
    // The actual lengths must add up to exactly the packed size. The sum of slot lengths, which
    // sets the new size, is capped at 52428800 bytes.
    if (actualSum != static_cast<uint64_t>(packed) || slots > 52428800)
        return false;

    // Each packet gets its full slot length. Two slots of 100 bytes with actual lengths 40 and 60
    // give 12 + 24 + 200 = 236 data bytes.
    const uint32_t newDataLength = static_cast<uint32_t>(12 + 12 * count + slots);
    MessagePtr grown = allocMessage(MSG_ISO_TRANSFER_ACK, newDataLength);
    if (!grown)
        return false;
    std::memcpy(grown->bytes(), m.bytes(), MessageHeader::SIZE - 4);
    std::memcpy(grown->data(), m.data(), 12 + 12 * count);
    const uint8_t* from = m.bytes() + 45 + 12 * count;
    uint8_t* to = grown->bytes() + 45 + 12 * count;
    // Spreads the packed payload out: each packet's actual bytes go to the start of its slot. In
    // the example above, the second packet's 60 bytes land 100 bytes into the slot area rather
    // than 40.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t length = le::get32(descriptors + 12 * i);
        const uint32_t actual = le::get32(descriptors + 12 * i + 4);
        std::memcpy(to, from, actual);
        from += actual;
        to += length;
    }
    // Set again because the header copy above carried over the compact answer's bytes.
    grown->setType(MSG_ISO_TRANSFER_ACK);
    // The old message is released only on success. Every earlier return leaves `message`
    // untouched.
    message = std::move(grown);
    return true;
}

MessagePtr buildHeaderOnly(uint8_t type, uint32_t address)
{
    MessagePtr m = allocMessage(type, 0);
    if (m)
        m->setAddress(address);
    return m;
}

MessagePtr buildSetPortPower(uint32_t address, uint8_t state)
{
    MessagePtr m = allocMessage(MSG_SET_PORT_POWER, 4);
    if (m) {
        m->setAddress(address);
        // The one-byte state is widened to a 4-byte little-endian field.
        le::put32(m->data(), state);
    }
    return m;
}

MessagePtr buildToggleLumeno(bool on)
{
    MessagePtr m = allocMessage(MSG_TOGGLE_LUMENO, 1);
    if (m)
        m->data()[0] = on ? 1 : 0;
    return m;
}

MessagePtr buildRenameServer(const wxString& serverName)
{
    wxScopedCharBuffer text = serverName.utf8_str();
    const size_t n = utf8Length(text);
    // The body is exactly the UTF-8 bytes, with no terminating zero. An empty or unconvertible
    // name gives an empty body.
    MessagePtr m = allocMessage(MSG_RENAME_SERVER, static_cast<uint32_t>(n));
    if (m && n != 0)
        std::memcpy(m->data(), text.data(), n);
    return m;
}

MessagePtr buildTerminatedText(uint8_t type, const wxString& value)
{
    wxScopedCharBuffer text = value.utf8_str();
    const size_t n = utf8Length(text);
    // One byte more than the text, to hold the terminating zero.
    MessagePtr m = allocMessage(type, static_cast<uint32_t>(n + 1));
    if (m && n != 0)
        std::memcpy(m->data(), text.data(), n);
    return m;
}

MessagePtr buildOpaque(uint8_t type, const uint8_t* data, int32_t length)
{
    // Null data or a length of zero or less gives a header-only message.
    const uint32_t n = data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
    MessagePtr m = allocMessage(type, n);
    if (m && n != 0)
        std::memcpy(m->data(), data, n);
    return m;
}

MessagePtr buildDevicePassword(uint32_t address, const wxString& value)
{
    // Only the first backslash splits the value. The part before it is sent as is, and the part
    // after it is hashed. Without a backslash the whole value is hashed and the prefix is empty.
    const int cut = value.Find('\\');
    const wxString prefix = cut == wxNOT_FOUND ? wxString() : value.Left(static_cast<size_t>(cut));
    const wxString secret = cut == wxNOT_FOUND ? value : value.Mid(static_cast<size_t>(cut) + 1);
    wxScopedCharBuffer secretBytes = secret.utf8_str();
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(secretBytes.data() ? secretBytes.data() : ""),
                    utf8Length(secretBytes), digest);
    wxScopedCharBuffer prefixBytes = prefix.utf8_str();
    const size_t p = utf8Length(prefixBytes);
    MessagePtr m = allocMessage(MSG_DEVICE_PASSWORD, static_cast<uint32_t>(32 + p));
    if (!m)
        return m;
    m->setAddress(address);
    static const char hex[] = "0123456789abcdef";
    // Writes the 16-byte MD5 digest as 32 lowercase hex characters, high nibble first. The prefix
    // follows them, so "dom\pw" gives a 35-byte body.
    for (int i = 0; i < 16; ++i) {
        m->data()[2 * i] = static_cast<uint8_t>(hex[digest[i] >> 4]);
        m->data()[2 * i + 1] = static_cast<uint8_t>(hex[digest[i] & 15]);
    }
    if (p != 0)
        std::memcpy(m->data() + 32, prefixBytes.data(), p);
    return m;
}

MessagePtr buildSetDeviceNickname(const SetDeviceNicknamePayload& payload)
{
    MessagePtr m = allocMessage(MSG_SET_DEVICE_NICKNAME, 200);
    if (!m)
        return m;
    // The 200-byte body holds vendor (0), product (2), address (4), a 64-byte nickname field (8)
    // and a 128-byte serial field (72). Each text keeps at least one trailing byte unwritten.
    uint8_t* d = m->data();
    le::put16(d, payload.idVendor);
    le::put16(d + 2, payload.idProduct);
    le::put32(d + 4, payload.address);
    putUtf8(d + 8, payload.nickname.utf8_str(), 63);
    putUtf8(d + 72, payload.deviceSerial.utf8_str(), 127);
    return m;
}

MessagePtr buildIgnoreDevice(const IgnoreDevicePayload& payload)
{
    MessagePtr m = allocMessage(MSG_IGNORE_DEVICE, 133);
    if (!m)
        return m;
    uint8_t* d = m->data();
    le::put16(d, payload.idVendor);
    le::put16(d + 2, payload.idProduct);
    // The body is 5 bytes of ids and flag plus a 128-byte serial field. The serial is written only
    // when the flag is set.
    d[4] = payload.qualifyBySerial ? 1 : 0;
    if (payload.qualifyBySerial)
        putUtf8(d + 5, payload.deviceSerial.utf8_str(), 127);
    return m;
}

}  // namespace connseam
