#pragma once

#include "SimMessage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simserver {

// What the passthrough device turns into usbfs URBs and back. Pure codec: no
// file, ioctl or thread.
class SimUsbfsCodec {
public:
    // usbfs accepts at most this many packets in one isochronous URB.
    static constexpr uint32_t kMaxIsoPackets = 128;
    // Beyond what usbfs lends one process by default, a transfer cannot succeed.
    static constexpr uint32_t kMaxTransfer = 16u << 20;

    enum class Kind { Control, Bulk, Interrupt, Iso, ClearHalt, CancelEndpoint };

    // One transfer request of the client, its lengths checked against the message.
    struct Request {
        Kind kind = Kind::Control;
        uint8_t endpoint = 0;            // address, bit 7 for IN
        bool shortNotOk = false;
        bool isoAsap = false;
        uint8_t setup[8] = {};
        uint32_t length = 0;             // IN length wanted, or OUT length
        int32_t startFrame = 0;
        std::vector<uint32_t> packetLengths;
        // The OUT data: the request's data from outAt on.
        size_t outAt = 0;
        bool in() const { return (endpoint & 0x80) != 0; }
    };

    struct IsoPacket {
        uint32_t length = 0;
        uint32_t actualLength = 0;
        int32_t status = 0;
    };

    // The request's fields; false with why for a malformed or unknown one.
    static bool parseRequest(const SimMessage& message, Request& out, std::string& why);

    // What reading a usbfs device node gives: the device descriptor, then
    // each configuration descriptor with all that belongs to it.
    static bool splitDescriptors(const std::vector<uint8_t>& raw, std::vector<uint8_t>& device,
                                 std::vector<std::vector<uint8_t>>& configurations, std::string& why);
    // The distinct interface numbers of a configuration descriptor.
    static std::vector<uint8_t> interfaceNumbers(const std::vector<uint8_t>& configuration);

    // The isochronous answer in the request's form: the compact one (76)
    // carries P, then the packets' actual bytes back to back (none for OUT);
    // the older one (37) carries the result and the IN bytes back to back.
    // buffer holds packet i at the sum of the lengths before it, as usbfs
    // lays them out; bytes beyond it are not read.
    static SimMessage isoAnswer(const SimMessage& request, int32_t status, uint32_t errorCount,
                                int32_t startFrame, const std::vector<IsoPacket>& packets,
                                const std::vector<uint8_t>& buffer, bool in);
};

}  // namespace simserver
