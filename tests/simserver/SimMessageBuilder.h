#pragma once

#include "LoginAckSettings.h"
#include "SimDevice.h"
#include "SimMessage.h"

#include <string>
#include <vector>

namespace simserver {

// One packet of an isochronous transfer as the device ended it.
struct SimIsoPacket {
    uint32_t length = 0;   // requested
    uint32_t actual = 0;
    int32_t status = 0;
};

// Server-to-client message bodies. Pure codec.
class SimMessageBuilder {
public:
    static SimMessage loginAck(const LoginAckSettings& settings);
    static SimMessage deviceChanged(const SimDevice& device);
    static SimMessage pingAnswer();
    static SimMessage timeRequest();

    // Answer to a use request or a device password. Status 1 carries the
    // device record the client attaches: speed code, device descriptor, the
    // configuration descriptors in a 65,535-byte area, then the name and a
    // zero byte. Any other status carries no record.
    static constexpr size_t kConfigurationArea = 65535;
    static SimMessage bindAck(uint32_t address, int32_t status);
    static SimMessage bindAck(uint32_t address, uint8_t speedCode,
                              const std::vector<uint8_t>& deviceDescriptor,
                              const std::vector<uint8_t>& configurations, const std::string& name);
    static SimMessage unbindAck(uint32_t address, int32_t status);

    // Transfer answers; each echoes the request's handle and address.
    static SimMessage controlAck(const SimMessage& request, const uint8_t* setup, int32_t status,
                                 uint32_t actualLength, const std::vector<uint8_t>& inData);
    static SimMessage bulkIntAck(const SimMessage& request, int32_t result,
                                 const std::vector<uint8_t>& inData);
    static SimMessage clearHaltAck(const SimMessage& request, int32_t status);
    // Every packet refused with the status; no data.
    static SimMessage isoAck(const SimMessage& request, int32_t status,
                             const std::vector<uint32_t>& packetLengths);
    // A completed isochronous transfer; `inData` holds the IN packets'
    // actual bytes back to back (empty for OUT). The compact answer carries
    // them packed (P = 0 for OUT); the older one puts each packet at the
    // start of a slot as long as its requested length.
    static SimMessage isoAck(const SimMessage& request, const std::vector<SimIsoPacket>& packets,
                             const std::vector<uint8_t>& inData);
};

}  // namespace simserver
