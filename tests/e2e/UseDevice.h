#pragma once

// What a kernel does first with a new device, and the emulated devices'
// fixed parts, for the end-to-end tests of using a device.
#include "UsbipKernelStream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace userig {

constexpr uint32_t kAddress = 5;
constexpr uint16_t kVendor = 0x1234;
constexpr uint16_t kProduct = 0x5678;
const std::string kServerName = "Lab";
const std::string kHostName = "labhost";
const std::string kDevice = kHostName + "." + std::to_string(kAddress);
// The emulated device's fields for the server's commands.
const std::string kIdentity = "vid=0x1234 pid=0x5678 state=1";

struct Endpoint {
    uint8_t address = 0;
    uint8_t type = 0;  // 2 bulk, 3 interrupt
    uint16_t maxPacket = 0;
};

// Enumeration as the kernel's hub driver does it, through the client: device
// descriptor, configuration descriptor, SET_CONFIGURATION 1. The endpoints of
// the configuration; empty when a step failed (the stream's error says why).
inline std::optional<std::vector<Endpoint>> enumerate(kernelside::UsbipKernelStream& kernel)
{
    using kernelside::setupPacket;
    auto device = kernel.control(setupPacket(0x80, 6, 0x0100, 0, 18));
    if (!device || device->pdu.status() != 0 || device->data.size() != 18)
        return std::nullopt;
    auto head = kernel.control(setupPacket(0x80, 6, 0x0200, 0, 9));
    if (!head || head->pdu.status() != 0 || head->data.size() != 9)
        return std::nullopt;
    const uint16_t total = static_cast<uint16_t>(head->data[2] | head->data[3] << 8);
    auto config = kernel.control(setupPacket(0x80, 6, 0x0200, 0, total));
    if (!config || config->pdu.status() != 0 || config->data.size() != total)
        return std::nullopt;
    auto set = kernel.control(setupPacket(0x00, 9, head->data[5], 0, 0));
    if (!set || set->pdu.status() != 0)
        return std::nullopt;
    std::vector<Endpoint> endpoints;
    const std::vector<uint8_t>& d = config->data;
    for (size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == 5 && d[at] >= 7 && at + 7 <= d.size())
            endpoints.push_back(Endpoint{d[at + 2], static_cast<uint8_t>(d[at + 3] & 3),
                                         static_cast<uint16_t>(d[at + 4] | d[at + 5] << 8)});
    }
    return endpoints;
}

inline std::optional<Endpoint> findEndpoint(const std::vector<Endpoint>& endpoints, uint8_t type, bool in)
{
    for (const Endpoint& e : endpoints)
        if (e.type == type && ((e.address & 0x80) != 0) == in)
            return e;
    return std::nullopt;
}

// Recognisable bytes that differ from one call to the next.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

} // namespace userig
