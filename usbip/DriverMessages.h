#pragma once

#include "link/MessageHeader.h"

#include <cstdint>

// Messages the client driver makes for its own queue.

// A local unbind (7) of one device: its port is detached, no server is told.
MessagePtr buildLocalUnbindAck(uint32_t address);

// Tells the transmit thread to free the slots of a closed connection (38).
MessagePtr buildForgetConnection(uint16_t connectionId);

// The local answer to a request of type 28 or 30 when isochronous traffic is
// optimised: 29 or 31, the request's reserved area, handle and address, and
// `status` (0 when the request was taken for sending, -19 when not). Null for
// other types.
MessagePtr buildLocalAck(const MessageHeader& request, int32_t status);
