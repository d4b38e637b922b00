#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace simserver {

// One device as the simulated server reports it in MSG_DEVICE_CHANGED.
struct SimDevice {
    // The full record ends with hideClientInfo at byte 531.
    static constexpr uint32_t kFullDataLength = 499;

    uint16_t idVendor = 0x1d6b;
    uint16_t idProduct = 0x0104;
    std::string vendor = "Sim Vendor";           // 64 bytes at 37
    std::string product = "Sim Device";          // 64 bytes at 101
    uint32_t address = 1;
    // Bit 0: can be acted on; bit 1: a client uses it; 0 reports it gone.
    uint8_t state = 1;
    std::array<uint8_t, 16> boundConnectionUUID{};
    uint32_t boundConnectionIp = 0;
    std::string nickname;                        // 64 bytes at 190
    uint8_t numConfigurations = 1;
    uint8_t numInterfacesInFirstConfiguration = 1;
    uint8_t firstInterfaceClass = 0xff;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    std::string clientId;                        // 64 bytes at 259
    std::array<uint8_t, 16> boundConnectionIp6{};
    std::string deviceSerial;                    // 128 bytes at 339
    std::string boundClientHostname;             // 64 bytes at 467
    bool hideClientInfo = false;
    uint32_t dataLength = kFullDataLength;
};

}  // namespace simserver
