/*
 * Picks the type number a request leaves under for a given server version; only three types are
 * ever rewritten.
 */
#include "usbip/ServerVersionRewrite.h"

#include "link/MessageTypes.h"

namespace {

bool eachAtMost(const ServerVersion& v, uint8_t major, uint8_t minor, uint8_t revision)
{
    // Each part is compared alone: 1.7.9 fails against 1.8.1 because 9 > 1.
    return v.major <= major && v.minor <= minor && v.revision <= revision;
}

}  // namespace

uint8_t messageTypeForServer(uint8_t type, const ServerVersion& v)
{
    switch (type) {
    case MSG_ISO_TRANSFER:
        return (v.major > 3 || (v.major == 3 && v.minor > 7)) ? MSG_ISO_TRANSFER_COMPACT : type;
    case MSG_CLEAR_HALT_V2:
        return eachAtMost(v, 1, 8, 1) ? MSG_CLEAR_HALT : type;
    case MSG_DRIVER_REQ_22_V2:
        return eachAtMost(v, 1, 8, 7) ? MSG_DRIVER_REQ_22 : type;
    default:
        return type;
    }
}
