#pragma once

#include "link/MessageHeader.h"
#include "usbip/PendingRequest.h"
#include "usbip/UsbipHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Kernel to server: turns the USB/IP commands of vhci_hcd into the server's
// transfer messages. Pure: the driver reads the stream, looks up the slot and
// the endpoint type under its locks, calls these, then sends and records.

constexpr uint32_t kTransferTimeoutMs = 3000;

// The device a slot stands for.
struct DeviceTarget {
    uint16_t connectionId = 0;
    uint32_t address = 0;
};

enum class SubmitAction {
    Forward,        // send `message` to the device's connection; keep `pending`
    AnswerLocally,  // write `localAnswer` to the kernel; nothing reaches a server
    Drop,           // no device or no endpoint type known: no message, no answer
    Reject,         // the command does not hold together; end the device's stream
};

struct SubmitTranslation {
    SubmitAction action = SubmitAction::Drop;
    MessagePtr message;
    PendingRequest pending;
    std::array<uint8_t, kUsbipHeaderSize> localAnswer{};
};

// True when the request goes to an endpoint other than 0, whose transfer
// type the caller must look up (BoundDeviceRecord::endpointTypeCode) first.
bool needsEndpointType(const UsbipHeader& header);

// The USB/IP transfer flags the server understands: "short packet not
// accepted" as bit 1, "isochronous as soon as possible" as bit 2.
uint8_t mapTransferFlags(uint32_t usbipFlags);

// One CMD_SUBMIT with its body as read from the stream. `target` is none when
// the slot holds no device; `endpointTypeCode` is none when the request's
// endpoint is not known (or the device has no record).
SubmitTranslation translateCmdSubmit(const UsbipHeader& header, const uint8_t* outData, size_t outLength,
                                     const std::vector<UsbipIsoDescriptor>& isoDescriptors,
                                     const std::optional<DeviceTarget>& target,
                                     std::optional<uint8_t> endpointTypeCode);

struct UnlinkTranslation {
    MessagePtr cancel;  // MSG_CANCEL_ENDPOINT; null when the slot holds no device
    std::array<uint8_t, kUsbipHeaderSize> retUnlink{};
};

// A CMD_UNLINK whose request was still pending (the caller has taken it):
// cancel the endpoint on the server and answer the kernel at once.
UnlinkTranslation translateCmdUnlink(const UsbipHeader& unlink, const PendingRequest& unlinked,
                                     const std::optional<DeviceTarget>& target);
