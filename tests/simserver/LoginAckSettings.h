#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace simserver {

// What the simulated server says about itself in its login acknowledgement.
// Texts longer than their field are cut to the field and then have no
// terminating zero.
struct LoginAckSettings {
    // The full record ends with the USB attached SCSI flag at byte 756.
    static constexpr uint32_t kFullDataLength = 724;

    uint8_t protocolVersion = 8;
    std::string serverName = "SimServer";        // 128 bytes at 34
    std::string serverSerial = "SIM-0001";       // 37 bytes at 162
    std::array<uint8_t, 16> connectionUUID{{0x51, 0x7a, 0x1c, 0x00, 0x00, 0x00, 0x40, 0x00,
                                            0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
    uint8_t serverMajor = 3;
    uint8_t serverMinor = 9;
    uint8_t serverRevision = 1;
    bool remoteAdmin = false;
    std::string hostname = "simhost";            // 256 bytes at 221
    std::string interfaceName = "lo";            // 256 bytes at 477
    bool lumenoAvailable = false;
    bool lumenoEnabled = false;
    std::array<uint8_t, 16> lumenoId{};
    std::array<uint8_t, 4> lumenoPin{};
    uint8_t lumenoAuthorized = 0;
    bool uaspSupported = false;
    // Fields past the end are left out; a longer value pads with zeros.
    uint32_t dataLength = kFullDataLength;
};

}  // namespace simserver
