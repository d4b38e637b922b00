#pragma once

#include "link/MessageHeader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The part of a server's bind acknowledgement (39) that attaching a device
// needs, and the decision whether this kernel can take the device.

constexpr size_t kBindMessageMinSize = 65592;
constexpr size_t kBindDescriptorsAt = 38;
constexpr size_t kBindDeviceNameAt = 65591;

// Speed codes of the bind message.
constexpr uint8_t kBindSpeedLow = 0;
constexpr uint8_t kBindSpeedFull = 1;
constexpr uint8_t kBindSpeedHigh = 2;
constexpr uint8_t kBindSpeedSuper = 3;

// The kernel's USB speed numbers, as the vhci_hcd attach line takes them.
constexpr unsigned kKernelSpeedLow = 1;
constexpr unsigned kKernelSpeedFull = 2;
constexpr unsigned kKernelSpeedHigh = 3;
constexpr unsigned kKernelSpeedSuper = 5;

struct BindRecord {
    uint32_t address = 0;
    int32_t status = 0;
    uint8_t speedCode = 0;
    // Bytes 38 to 65,590: the device descriptor and the configuration area.
    std::vector<uint8_t> descriptors;
    // Up to its zero byte or the end of the message.
    std::string deviceName;
};

// None for a message shorter than kBindMessageMinSize: such a device is
// released, not attached.
std::optional<BindRecord> parseBindMessage(const MessageHeader& message);

// Any code other than low, full and high is super speed.
unsigned kernelSpeedForCode(uint8_t speedCode);

enum class BindAction {
    Attach,            // to a free port for `kernelSpeed`
    RefuseSuperSpeed,  // kernels before 4.13 have no super-speed ports: tell the user, release
};

struct BindDecision {
    BindAction action = BindAction::Attach;
    unsigned kernelSpeed = kKernelSpeedHigh;
};

BindDecision decideBind(int kernelMajor, int kernelMinor, uint8_t speedCode);
