/*
 * Builds the messages the client driver queues for itself. Each one comes from allocMessage and is
 * null when allocation fails.
 */
#include "usbip/DriverMessages.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"

#include <cstring>

MessagePtr buildLocalUnbindAck(uint32_t address)
{
    MessagePtr m = allocMessage(MSG_UNBIND_ACK, 0);
    if (m)
        m->setAddress(address);
    return m;
}

MessagePtr buildForgetConnection(uint16_t connectionId)
{
    MessagePtr m = allocMessage(MSG_DRIVER_FORGET_CONNECTION, 0);
    // The connection id is carried in the address field.
    if (m)
        m->setAddress(connectionId);
    return m;
}

MessagePtr buildLocalAck(const MessageHeader& request, int32_t status)
{
    uint8_t type = 0;
    if (request.type() == MSG_DRIVER_REQ_28)
        type = MSG_DRIVER_ANS_29;
    else if (request.type() == MSG_CANCEL_ENDPOINT)
        type = MSG_CANCEL_ENDPOINT_ACK;
    else
        return nullptr;
    MessagePtr m = allocMessage(type, 4);
    if (!m)
        return m;
    // Copies the request's bytes from the reserved area up to the data length field, so the answer
    // carries its request's identity.
    std::memcpy(m->bytes() + MessageHeader::kReservedOffset, request.bytes() + MessageHeader::kReservedOffset,
                MessageHeader::kDataLengthOffset - MessageHeader::kReservedOffset);
    // The status is written little-endian at byte 33.
    le::put32(m->bytes() + 33, static_cast<uint32_t>(status));
    return m;
}
