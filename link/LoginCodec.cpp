#include "link/LoginCodec.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/WireText.h"

#include <cstring>

namespace logincodec {

namespace {

// MSG_LOGIN: two fields of 64 bytes, each keeping a terminating zero.
constexpr uint32_t LOGIN_DATA = 128;
constexpr size_t NAME_FIELD = 64;
constexpr size_t NAME_TEXT_MAX = 63;

// Offsets in the acknowledgement's data part.
constexpr size_t ACK_VERSION = 0;
constexpr size_t ACK_SERVER_NAME = 1;
constexpr size_t ACK_SERVER_NAME_WIDTH = 128;
constexpr size_t ACK_SERIAL = 129;
constexpr size_t ACK_SERIAL_WIDTH = 37;
constexpr size_t ACK_UUID = 168;
constexpr size_t ACK_MAJOR = 184;
constexpr size_t ACK_MINOR = 185;
constexpr size_t ACK_REVISION = 186;
constexpr size_t ACK_REMOTE_ADMIN = 187;
constexpr size_t ACK_HOSTNAME = 188;
constexpr size_t ACK_HOSTNAME_WIDTH = 256;
constexpr size_t ACK_INTERFACE = 444;
constexpr size_t ACK_INTERFACE_WIDTH = 256;
constexpr size_t ACK_LUMENO_AVAILABLE = 700;
constexpr size_t ACK_LUMENO_ENABLED = 701;
constexpr size_t ACK_LUMENO_ID = 702;
constexpr size_t ACK_LUMENO_PIN = 718;
constexpr size_t ACK_LUMENO_AUTHORIZED = 722;
constexpr size_t ACK_UASP = 723;

constexpr uint32_t DEBUG_LEVEL_DATA = 33;
constexpr size_t DEBUG_TEXT_FIELD = 32;

// A group of fields is read when the data part holds all of it.
bool reaches(uint32_t dataLength, size_t end) { return dataLength >= end; }

}  // namespace

wxString loginUserName(bool android, const wxString& sudoUser, const wxString& fullUserName,
                       const wxString& loginName)
{
    if (android)
        return wxString("android");
    const bool sudo = !sudoUser.empty();
    return (sudo ? sudoUser : fullUserName) + " (" + (sudo ? sudoUser : loginName) + ")";
}

MessagePtr buildLoginMessage(const wxString& userName, const wxString& hostName)
{
    MessagePtr message = allocMessage(MSG_LOGIN, LOGIN_DATA);
    if (!message)
        return message;
    wiretext::putField(message->data(), NAME_TEXT_MAX, wiretext::encode(userName, wxConvLibc));
    wiretext::putField(message->data() + NAME_FIELD, NAME_TEXT_MAX, wiretext::encode(hostName, wxConvLibc));
    return message;
}

std::optional<LoginAck> parseLoginAck(const MessageHeader& message)
{
    const uint32_t length = message.dataLength();
    if (message.type() != MSG_LOGIN_ACK || length < LOGIN_ACK_MIN_DATA)
        return std::nullopt;
    const uint8_t* d = message.data();

    LoginAck ack;
    ack.protocolVersion = d[ACK_VERSION];
    ack.serverNamed = d[ACK_SERVER_NAME] != 0;
    if (ack.serverNamed)
        ack.serverName = wiretext::decode(d + ACK_SERVER_NAME, ACK_SERVER_NAME_WIDTH);
    ack.serverSerial = wiretext::decode(d + ACK_SERIAL, ACK_SERIAL_WIDTH);
    std::memcpy(ack.uuid.data(), d + ACK_UUID, ack.uuid.size());
    ack.serverMajor = d[ACK_MAJOR];
    ack.serverMinor = d[ACK_MINOR];
    ack.serverRevision = d[ACK_REVISION];

    if (reaches(length, ACK_REMOTE_ADMIN + 1))
        ack.remoteAdmin = d[ACK_REMOTE_ADMIN] == 1;
    if (reaches(length, ACK_HOSTNAME + ACK_HOSTNAME_WIDTH))
        ack.hostname = wiretext::decode(d + ACK_HOSTNAME, ACK_HOSTNAME_WIDTH);
    if (reaches(length, ACK_INTERFACE + ACK_INTERFACE_WIDTH))
        ack.interfaceName = wiretext::decode(d + ACK_INTERFACE, ACK_INTERFACE_WIDTH);
    if (reaches(length, ACK_LUMENO_ID + ack.lumenoId.size())) {
        ack.lumenoAvailable = d[ACK_LUMENO_AVAILABLE] != 0;
        ack.lumenoEnabled = d[ACK_LUMENO_ENABLED] != 0;
        std::memcpy(ack.lumenoId.data(), d + ACK_LUMENO_ID, ack.lumenoId.size());
    }
    if (reaches(length, ACK_LUMENO_AUTHORIZED + 1)) {
        std::memcpy(ack.lumenoPin.data(), d + ACK_LUMENO_PIN, ack.lumenoPin.size());
        ack.lumenoAuthorized = d[ACK_LUMENO_AUTHORIZED];
    }
    if (reaches(length, ACK_UASP + 1))
        ack.uaspSupported = d[ACK_UASP] != 0;
    return ack;
}

MessagePtr buildClientReady() { return allocMessage(MSG_CLIENT_READY, 0); }

MessagePtr buildPing() { return allocMessage(MSG_PING, 0); }

MessagePtr buildTimeAnswer(std::time_t now)
{
    MessagePtr message = allocMessage(MSG_TIME_ANSWER, 4);
    if (message)
        le::put32(message->data(), static_cast<uint32_t>(now));
    return message;
}

MessagePtr buildSetServerDebugLevel(uint8_t level, const wxString& text)
{
    MessagePtr message = allocMessage(MSG_SET_SERVER_DEBUG_LEVEL, DEBUG_LEVEL_DATA);
    if (!message)
        return message;
    message->data()[0] = level;
    wiretext::putField(message->data() + 1, DEBUG_TEXT_FIELD, wiretext::encode(text, wxConvLibc));
    return message;
}

}  // namespace logincodec
