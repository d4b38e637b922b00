#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The 48-byte USB/IP header as the kernel's vhci_hcd writes and reads it,
// written here from the kernel's side and apart from the client's own codec,
// so that a mistake there cannot be mirrored here. Every word is 32-bit
// big-endian on the wire; host order here.
namespace kernelside {

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;

constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;

constexpr size_t kPduSize = 48;

// The direction bit the USB core sets in an IN request's transfer flags.
constexpr uint32_t kUrbDirIn = 0x0200;

struct UsbipPdu {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    // Byte 20: transfer flags (CMD_SUBMIT), the unlinked seqnum (CMD_UNLINK)
    // or the status (RET_SUBMIT, RET_UNLINK).
    uint32_t word20 = 0;
    // Byte 24: buffer length (CMD_SUBMIT) or actual length (RET_SUBMIT).
    int32_t length = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    // Byte 36: interval (CMD_SUBMIT) or error count (RET_SUBMIT).
    int32_t interval = 0;
    std::array<uint8_t, 8> setup{};

    int32_t status() const { return static_cast<int32_t>(word20); }
};

std::array<uint8_t, kPduSize> encodePdu(const UsbipPdu& pdu);
// Empty when fewer than 48 bytes are given.
std::optional<UsbipPdu> decodePdu(const uint8_t* bytes, size_t length);

// A control request's eight setup bytes; the words are little-endian.
std::array<uint8_t, 8> setupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length);

} // namespace kernelside
