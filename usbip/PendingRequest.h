#pragma once

#include "usbip/UsbipHeader.h"

#include <cstdint>
#include <vector>

// A request sent to a server and not yet answered: its CMD_SUBMIT header
// (whose devid, the kernel's device id, is given back in the answer, so a
// server's answer cannot steer it to another device or take a slot) and
// what else the answer to the kernel needs.
struct PendingRequest : UsbipHeader {
    PendingRequest() { command = USBIP_CMD_SUBMIT; }
    PendingRequest(const UsbipHeader& header, uint32_t serverAddress) : UsbipHeader(header), address(serverAddress) {}

    uint32_t address = 0;  // the server's device address
    // Isochronous requests only: the kernel's descriptors, whose offsets and
    // lengths the answer gives back.
    std::vector<UsbipIsoDescriptor> isoDescriptors;
    int socket = -1;  // set by the driver: where the answer goes
};
