#pragma once

#include "usbip/UsbipHeader.h"

#include <array>
#include <cstdint>
#include <vector>

// A request sent to a server and not yet answered: what the answer to the
// kernel needs from it.
struct PendingRequest {
    uint32_t command = USBIP_CMD_SUBMIT;
    uint32_t seqnum = 0;
    // The kernel's device id, given back in the answer: a server's answer
    // cannot steer it to another device or take a slot.
    uint32_t devid = 0;
    uint32_t address = 0;  // the server's device address
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};
    // Isochronous requests only: the kernel's descriptors, whose offsets and
    // lengths the answer gives back.
    std::vector<UsbipIsoDescriptor> isoDescriptors;
    int socket = -1;  // set by the driver: where the answer goes
};
