#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The 48-byte header that starts every command from vhci_hcd and every answer
// to it, and the 16-byte isochronous packet descriptors that may follow.
// All words are 32-bit big-endian on the wire; here they are in host order.

constexpr uint32_t USBIP_CMD_SUBMIT = 1;
constexpr uint32_t USBIP_CMD_UNLINK = 2;
constexpr uint32_t USBIP_RET_SUBMIT = 3;
constexpr uint32_t USBIP_RET_UNLINK = 4;

constexpr uint32_t USBIP_DIR_OUT = 0;
constexpr uint32_t USBIP_DIR_IN = 1;

constexpr size_t kUsbipHeaderSize = 48;
constexpr size_t kUsbipIsoDescriptorSize = 16;

// -ECONNRESET: the status of every RET_UNLINK the driver writes.
constexpr int32_t kUsbipUnlinkStatus = -104;

struct UsbipHeader {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // The five words from byte 20 are named as in CMD_SUBMIT; the other
    // commands give them other meanings (accessors below).
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};

    // CMD_UNLINK: the seqnum of the request to unlink.
    uint32_t unlinkSeqnum() const { return transferFlags; }
    // RET_SUBMIT and RET_UNLINK.
    int32_t status() const { return static_cast<int32_t>(transferFlags); }
    int32_t actualLength() const { return transferBufferLength; }
    int32_t errorCount() const { return interval; }

    // The slot number the driver gave the device.
    uint8_t slot() const { return static_cast<uint8_t>(devid); }
    // Endpoint number with bit 7 set for IN, as USB descriptors name it.
    uint8_t endpointAddress() const { return static_cast<uint8_t>((ep & 0x0f) | ((direction & 1) << 7)); }
};

struct UsbipIsoDescriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

// Null when fewer than 48 bytes are given.
std::optional<UsbipHeader> parseUsbipHeader(const uint8_t* bytes, size_t length);
std::array<uint8_t, kUsbipHeaderSize> buildUsbipHeader(const UsbipHeader& header);

// The answer to a request: command 3, the request's seqnum, devid, direction
// and ep; every other word 0 until the caller fills it.
UsbipHeader makeRetSubmit(const UsbipHeader& request);
// The answer to an unlink: command 4, the unlink's own seqnum and devid, the
// unlinked request's direction and ep, status -104.
UsbipHeader makeRetUnlink(const UsbipHeader& unlink, uint32_t direction, uint32_t ep);

// Exactly count descriptors from exactly 16 x count bytes; null otherwise.
std::optional<std::vector<UsbipIsoDescriptor>> parseIsoDescriptors(const uint8_t* bytes, size_t length,
                                                                   size_t count);
std::vector<uint8_t> buildIsoDescriptors(const std::vector<UsbipIsoDescriptor>& descriptors);

enum class SubmitBodyError {
    None,
    BadDirection,    // neither 0 nor 1
    BadEndpoint,     // above 15
    BadLength,       // negative transfer length
    BadPacketCount,  // negative packet count
    TooLarge,        // the server message it would make exceeds the frame limit
};

// What follows a CMD_SUBMIT header on the stream: the OUT data, then the
// isochronous descriptors. Checked before anything is read or allocated.
struct SubmitBody {
    SubmitBodyError error = SubmitBodyError::None;
    size_t outLength = 0;
    size_t packetCount = 0;
    size_t descriptorBytes() const { return packetCount * kUsbipIsoDescriptorSize; }
};

SubmitBody submitBody(const UsbipHeader& header);
