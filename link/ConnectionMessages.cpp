/*
 * Builds the connection's own small messages, each through allocMessage with a fixed data length.
 * Every builder returns the null pointer unchanged when allocation fails, and fills the data part
 * only after that check.
 */
#include "link/ConnectionMessages.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"

#include <cstring>

namespace connmsg {

MessagePtr buildPing()
{
    return allocMessage(MSG_PING, 0);
}

MessagePtr buildClientReady()
{
    return allocMessage(MSG_CLIENT_READY, 0);
}

MessagePtr buildTimeAnswer(uint32_t utcSeconds)
{
    MessagePtr message = allocMessage(MSG_TIME_ANSWER, 4);
    if (message)
        le::put32(message->data(), utcSeconds);
    return message;
}

MessagePtr buildSetServerDebugLevel(uint8_t level, const wxString& text)
{
    constexpr size_t kTextField = 32;
    MessagePtr message = allocMessage(MSG_SET_SERVER_DEBUG_LEVEL, 1 + kTextField);
    if (!message)
        return message;
    message->data()[0] = level;
    // The text is converted with the C library's encoding. A failed conversion copies nothing. At
    // most 32 bytes are copied, so a long text fills the field with no terminating zero.
    wxCharBuffer converted = text.mb_str(wxConvLibc);
    if (converted.data() != nullptr) {
        size_t length = std::strlen(converted.data());
        std::memcpy(message->data() + 1, converted.data(), length < kTextField ? length : kTextField);
    }
    return message;
}

}  // namespace connmsg
