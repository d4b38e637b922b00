/*
 * Builds and reads the messages a connection exchanges on its own. Builders allocate each message
 * with a fixed data length, write text through wiretext in the C library's encoding, and return
 * null when allocation fails. parseLoginAck refuses short or foreign messages and reads the fixed
 * fields every acknowledgement has. It reads each later group only when dataLength reaches that
 * group's end, so a shorter acknowledgement leaves those fields at their defaults.
 */
#include "link/LoginCodec.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/WireText.h"

#include <cstring>

namespace logincodec {

namespace {

// MSG_LOGIN: two fields of 64 bytes, each keeping a terminating zero.
constexpr uint32_t kLoginData = 128;
// The host name field starts here, right after the user name field.
constexpr size_t kNameField = 64;
constexpr size_t kNameTextMax = 63;

// Offsets in the acknowledgement's data part.
constexpr size_t kAckVersion = 0;
constexpr size_t kAckServerName = 1;
constexpr size_t kAckServerNameWidth = 128;
constexpr size_t kAckSerial = 129;
constexpr size_t kAckSerialWidth = 37;
constexpr size_t kAckUuid = 168;
constexpr size_t kAckMajor = 184;
constexpr size_t kAckMinor = 185;
constexpr size_t kAckRevision = 186;
constexpr size_t kAckRemoteAdmin = 187;
constexpr size_t kAckHostname = 188;
constexpr size_t kAckHostnameWidth = 256;
constexpr size_t kAckInterface = 444;
constexpr size_t kAckInterfaceWidth = 256;
constexpr size_t kAckLumenoAvailable = 700;
constexpr size_t kAckLumenoEnabled = 701;
constexpr size_t kAckLumenoId = 702;
constexpr size_t kAckLumenoPin = 718;
constexpr size_t kAckLumenoAuthorized = 722;
constexpr size_t kAckUasp = 723;

// One level byte plus the 32-byte text field.
constexpr uint32_t kDebugLevelData = 33;
constexpr size_t kDebugTextField = 32;

// A group of fields is read when the data part holds all of it.
bool reaches(uint32_t dataLength, size_t end) { return dataLength >= end; }

}  // namespace

wxString loginUserName(bool android, const wxString& sudoUser, const wxString& fullUserName,
                       const wxString& loginName)
{
    if (android)
        return wxString("android");
    const bool sudo = !sudoUser.empty();
    // With no sudo user, full name "Full Name" and login "user", the result is "Full Name (user)".
    // With sudo user "admin", it is "admin (admin)".
    return (sudo ? sudoUser : fullUserName) + " (" + (sudo ? sudoUser : loginName) + ")";
}

MessagePtr buildLoginMessage(const wxString& userName, const wxString& hostName)
{
    MessagePtr message = allocMessage(MSG_LOGIN, kLoginData);
    if (!message)
        return message;
    wiretext::putField(message->data(), kNameTextMax, wiretext::encode(userName, wxConvLibc));
    wiretext::putField(message->data() + kNameField, kNameTextMax, wiretext::encode(hostName, wxConvLibc));
    return message;
}

std::optional<LoginAck> parseLoginAck(const MessageHeader& message)
{
    const uint32_t length = message.dataLength();
    // kLoginAckMinData covers every byte up to and including kAckRevision (186), so the fields
    // read before the first reaches() check need no bounds test.
    if (message.type() != MSG_LOGIN_ACK || length < kLoginAckMinData)
        return std::nullopt;
    const uint8_t* d = message.data();

    LoginAck ack;
    ack.protocolVersion = d[kAckVersion];
    // A zero first byte doubles as the "no name" mark, so the name is decoded only when that byte
    // is set.
    ack.serverNamed = d[kAckServerName] != 0;
    if (ack.serverNamed)
        ack.serverName = wiretext::decode(d + kAckServerName, kAckServerNameWidth);
    ack.serverSerial = wiretext::decode(d + kAckSerial, kAckSerialWidth);
    std::memcpy(ack.uuid.data(), d + kAckUuid, ack.uuid.size());
    ack.serverMajor = d[kAckMajor];
    ack.serverMinor = d[kAckMinor];
    ack.serverRevision = d[kAckRevision];

    // For example, a length of 187 reads nothing more, 188 adds remoteAdmin, and the hostname
    // needs at least 444.
    if (reaches(length, kAckRemoteAdmin + 1))
        ack.remoteAdmin = d[kAckRemoteAdmin] == 1;
    if (reaches(length, kAckHostname + kAckHostnameWidth))
        ack.hostname = wiretext::decode(d + kAckHostname, kAckHostnameWidth);
    if (reaches(length, kAckInterface + kAckInterfaceWidth))
        ack.interfaceName = wiretext::decode(d + kAckInterface, kAckInterfaceWidth);
    // The two flags before lumenoId are read only together with it, gated on the end of lumenoId.
    if (reaches(length, kAckLumenoId + ack.lumenoId.size())) {
        ack.lumenoAvailable = d[kAckLumenoAvailable] != 0;
        ack.lumenoEnabled = d[kAckLumenoEnabled] != 0;
        std::memcpy(ack.lumenoId.data(), d + kAckLumenoId, ack.lumenoId.size());
    }
    // The pin and the authorized flag are read together, gated on the flag's byte.
    if (reaches(length, kAckLumenoAuthorized + 1)) {
        std::memcpy(ack.lumenoPin.data(), d + kAckLumenoPin, ack.lumenoPin.size());
        ack.lumenoAuthorized = d[kAckLumenoAuthorized];
    }
    if (reaches(length, kAckUasp + 1))
        ack.uaspSupported = d[kAckUasp] != 0;
    return ack;
}

MessagePtr buildClientReady() { return allocMessage(MSG_CLIENT_READY, 0); }

MessagePtr buildPing() { return allocMessage(MSG_PING, 0); }

// The cast keeps only the low 32 bits of `now`.
MessagePtr buildTimeAnswer(std::time_t now)
{
    MessagePtr message = allocMessage(MSG_TIME_ANSWER, 4);
    if (message)
        le::put32(message->data(), static_cast<uint32_t>(now));
    return message;
}

MessagePtr buildSetServerDebugLevel(uint8_t level, const wxString& text)
{
    MessagePtr message = allocMessage(MSG_SET_SERVER_DEBUG_LEVEL, kDebugLevelData);
    if (!message)
        return message;
    message->data()[0] = level;
    // The text gets the whole 32-byte field as its limit.
    wiretext::putField(message->data() + 1, kDebugTextField, wiretext::encode(text, wxConvLibc));
    return message;
}

}  // namespace logincodec
