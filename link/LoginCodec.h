#pragma once

#include "core/ServerFacts.h"
#include "link/MessageHeader.h"

#include <wx/string.h>

#include <cstdint>
#include <ctime>
#include <optional>

// The messages a connection exchanges on its own: the login and its
// acknowledgement, pings, the clock answer, the server debug level.
namespace logincodec {

// The only protocol version this client speaks.
constexpr uint8_t kProtocolVersion = 8;

// Data bytes of a login acknowledgement up to and including serverRevision;
// an acknowledgement shorter than this is refused.
constexpr uint32_t kLoginAckMinData = 187;

// A server's login acknowledgement: the server's facts, of which those the
// acknowledgement's length does not reach keep their defaults.
struct LoginAck : ServerFacts {
    uint8_t protocolVersion = 0;
    // False when the name field's first byte is 0: the connection keeps its
    // name, and serverName is left empty.
    bool serverNamed = false;
};

// The login user name: "android" on Android; else A " (" B ")", where A is
// SUDO_USER when set and not empty, else the full user name, and B is
// SUDO_USER when set and not empty, else the login name.
wxString loginUserName(bool android, const wxString& sudoUser, const wxString& fullUserName,
                       const wxString& loginName);

// MSG_LOGIN: both names in the C library's multibyte encoding, each cut to
// 63 bytes; a name that cannot be converted is sent empty.
MessagePtr buildLoginMessage(const wxString& userName, const wxString& hostName);

// The acknowledgement's fields, each read only when dataLength reaches past
// it. Empty for another message type or fewer than kLoginAckMinData data
// bytes. The protocol version is returned as found; the caller refuses
// versions other than kProtocolVersion.
std::optional<LoginAck> parseLoginAck(const MessageHeader& message);

MessagePtr buildClientReady();
MessagePtr buildPing();

// MSG_TIME_ANSWER carrying `now` (seconds since 1970 UTC) cut to 32 bits.
MessagePtr buildTimeAnswer(std::time_t now);

// MSG_SET_SERVER_DEBUG_LEVEL: the level, then the text in the C library's
// multibyte encoding, zero-padded to 32 bytes (32 bytes or more fill the
// field without a terminating zero).
MessagePtr buildSetServerDebugLevel(uint8_t level, const wxString& text);

}  // namespace logincodec
