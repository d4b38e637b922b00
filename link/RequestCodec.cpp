/*
 * Builds the client's request messages. Each builder allocates a message of its type with a data
 * length fixed by its layout and passes a null allocation straight back. It then writes the
 * address and le::put16/put32 values or UTF-8 text into the body. Text fields and terminating
 * zeros depend on the message coming back zero-filled. The builders share no state and can be
 * called in any order.
 */
#include "link/RequestCodec.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/WireText.h"

#include <mbedtls/md5.h>

#include <cstring>
#include <string>

namespace requestcodec {

namespace {

// Two hex digits for each of the 16 digest bytes.
constexpr size_t kDigestHex = 32;

// Nickname body: bytes 0-1 idVendor, 2-3 idProduct, 4-7 address, the nickname field from 8 and the
// serial field from 72. 8 + 63 = 71 stays below 72, and 72 + 127 = 199 stays below the 200-byte
// body.
constexpr uint32_t kNicknameData = 200;
constexpr size_t kNicknameField = 8;
constexpr size_t kNicknameMax = 63;
constexpr size_t kNicknameSerialField = 72;

// Ignore body: ids at 0-3, the qualify flag at 4, the serial field from 5. 5 + 127 = 132 stays
// below the 133 bytes.
constexpr uint32_t kIgnoreData = 133;
constexpr size_t kIgnoreSerialField = 5;

constexpr size_t kSerialMax = 127;

MessagePtr addressOnly(uint8_t type, uint32_t address)
{
    MessagePtr message = allocMessage(type, 0);
    if (message)
        message->setAddress(address);
    return message;
}

// The extra byte for terminatingZero counts in the length but memcpy does not write it, so it
// keeps the allocation's zero. "abc" with the zero gives a 4-byte body.
MessagePtr bytesMessage(uint8_t type, const std::string& bytes, bool terminatingZero)
{
    MessagePtr message = allocMessage(type, static_cast<uint32_t>(bytes.size() + (terminatingZero ? 1 : 0)));
    if (message)
        std::memcpy(message->data(), bytes.data(), bytes.size());
    return message;
}

std::string utf8(const wxString& text) { return wiretext::encode(text, wxConvUTF8); }

}  // namespace

MessagePtr buildUseDevice(uint32_t address) { return addressOnly(MSG_USE_DEVICE, address); }
MessagePtr buildStopUsingDevice(uint32_t address) { return addressOnly(MSG_STOP_USING_DEVICE, address); }
MessagePtr buildClaimPort(uint32_t address) { return addressOnly(MSG_CLAIM_PORT, address); }
MessagePtr buildReleasePort(uint32_t address) { return addressOnly(MSG_RELEASE_PORT, address); }
MessagePtr buildGetTimeInUse(uint32_t address) { return addressOnly(MSG_GET_TIME_IN_USE, address); }

MessagePtr buildDeviceQuery() { return allocMessage(MSG_DEVICE_QUERY, 0); }
MessagePtr buildStartServerAdmin() { return allocMessage(MSG_START_SERVER_ADMIN, 0); }
MessagePtr buildListReverseClients() { return allocMessage(MSG_LIST_REVERSE_CLIENTS, 0); }

MessagePtr buildSetPortPower(uint32_t address, uint8_t state)
{
    MessagePtr message = allocMessage(MSG_SET_PORT_POWER, 4);
    if (message) {
        message->setAddress(address);
        // The one-byte state is widened to a 32-bit little-endian value at data offset 0, so 1
        // becomes 01 00 00 00.
        le::put32(message->data(), state);
    }
    return message;
}

MessagePtr buildToggleLumeno(bool on)
{
    MessagePtr message = allocMessage(MSG_TOGGLE_LUMENO, 1);
    if (message)
        message->data()[0] = on ? 1 : 0;
    return message;
}

MessagePtr buildRenameServer(const wxString& serverName)
{
    return bytesMessage(MSG_RENAME_SERVER, utf8(serverName), false);
}

MessagePtr buildCustomEvent(const wxString& text) { return bytesMessage(MSG_CUSTOM_EVENT, utf8(text), true); }

MessagePtr buildDeviceText(const wxString& text) { return bytesMessage(MSG_DEVICE_TEXT, utf8(text), true); }

MessagePtr buildReverseClient(bool add, const wxString& clientHost, uint32_t clientPort)
{
    // The port is printed as a decimal int: host "h" and port 8080 give "h:8080" plus the zero, 7
    // bytes.
    const wxString text = wxString::Format("%s:%d", clientHost, static_cast<int>(clientPort));
    return bytesMessage(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT, utf8(text), true);
}

MessagePtr buildEncryptedRequest(bool alt, const uint8_t* data, int32_t length)
{
    const uint8_t type = alt ? MSG_ENCRYPTED_REQUEST_ALT : MSG_ENCRYPTED_REQUEST;
    // Length is checked before the size_t cast, so a negative length never reaches the copy.
    if (data == nullptr || length < 1)
        return allocMessage(type, 0);
    MessagePtr message = allocMessage(type, static_cast<uint32_t>(length));
    if (message)
        std::memcpy(message->data(), data, static_cast<size_t>(length));
    return message;
}

MessagePtr buildDevicePassword(uint32_t address, const wxString& text)
{
    // Find gives the first backslash. "box\pw" splits into prefix "box", sent in clear, and secret
    // "pw", which is hashed. "pw" alone gets an empty prefix.
    const int cut = text.Find('\\');
    const wxString prefix = cut == wxNOT_FOUND ? wxString() : text.Left(static_cast<size_t>(cut));
    const wxString secret = cut == wxNOT_FOUND ? text : text.Mid(static_cast<size_t>(cut) + 1);

    const std::string secretBytes = utf8(secret);
    unsigned char digest[16];
    // A failing digest call ends the build with null, as a failed allocation does.
    if (mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(secretBytes.data()), secretBytes.size(), digest) != 0)
        return nullptr;

    const std::string clear = utf8(prefix);
    // The body is the 32 hex digits followed by the clear prefix, so "box\pw" gives 32 + 3 = 35
    // bytes.
    MessagePtr message = allocMessage(MSG_DEVICE_PASSWORD, static_cast<uint32_t>(kDigestHex + clear.size()));
    if (!message)
        return message;
    message->setAddress(address);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof digest; ++i) {
        // High nibble first: a digest byte 0x3f writes '3' then 'f'.
        message->data()[2 * i] = static_cast<uint8_t>(hex[digest[i] >> 4]);
        message->data()[2 * i + 1] = static_cast<uint8_t>(hex[digest[i] & 0x0f]);
    }
    std::memcpy(message->data() + kDigestHex, clear.data(), clear.size());
    return message;
}

MessagePtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                  const wxString& nickname, const wxString& deviceSerial)
{
    MessagePtr message = allocMessage(MSG_SET_DEVICE_NICKNAME, kNicknameData);
    if (!message)
        return message;
    uint8_t* d = message->data();
    le::put16(d, idVendor);
    le::put16(d + 2, idProduct);
    le::put32(d + 4, address);
    wiretext::putField(d + kNicknameField, kNicknameMax, utf8(nickname));
    wiretext::putField(d + kNicknameSerialField, kSerialMax, utf8(deviceSerial));
    return message;
}

MessagePtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const wxString& deviceSerial)
{
    MessagePtr message = allocMessage(MSG_IGNORE_DEVICE, kIgnoreData);
    if (!message)
        return message;
    uint8_t* d = message->data();
    le::put16(d, idVendor);
    le::put16(d + 2, idProduct);
    d[4] = qualifyBySerial ? 1 : 0;
    // Without the flag, the serial field stays as allocated and only byte 4 differs.
    if (qualifyBySerial)
        wiretext::putField(d + kIgnoreSerialField, kSerialMax, utf8(deviceSerial));
    return message;
}

bool serverSupportsIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision)
{
    // Strictly newer than 2.4.2: 2.4.3 and 2.5.0 pass, while 2.4.2 and 1.9.9 do not.
    return major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && revision > 2);
}

wxString ignoreDeviceRefusalText(uint8_t major, uint8_t minor, uint8_t revision)
{
    return wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
                            unsigned(major), unsigned(minor), unsigned(revision));
}

}  // namespace requestcodec
