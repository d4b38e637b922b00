#pragma once

#include "core/UniqueFd.h"
#include "usbip/UsbipHeader.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// A CMD_SUBMIT header as the kernel writes it.
UsbipHeader submitHeader(uint32_t seqnum, uint8_t slot, uint32_t direction, uint32_t ep, int32_t length,
                         std::array<uint8_t, 8> setup = {});
// A CMD_UNLINK header for the request numbered `victim`.
UsbipHeader unlinkHeader(uint32_t seqnum, uint8_t slot, uint32_t victim);

// The kernel's end of one attached device: the socket the driver handed
// over, with the port, devid and speed of the attach.
struct KernelEnd {
    UniqueFd fd;
    int port = -1;
    uint32_t devid = 0;
    unsigned speed = 0;

    // The header and its data, whole; false when the socket refused them.
    bool write(const UsbipHeader& h, const std::vector<uint8_t>& data = {}) const;
    // Exactly n bytes within the time, or none.
    std::optional<std::vector<uint8_t>> read(size_t n,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
    std::optional<UsbipHeader> readHeader(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
    // True when the driver's side has been shut or closed.
    bool sawEnd(std::chrono::milliseconds timeout) const;
};
