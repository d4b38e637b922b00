/*
 * Finds an endpoint's transfer type by walking the device's stored descriptors, and caches the
 * result per bound device. findEndpointTypeCode skips the 18-byte device descriptor and hops from
 * one configuration header to the next until the wanted configuration turns up. It then steps
 * through that configuration's descriptors to the endpoint. BoundDeviceRecord keeps a zero-padded
 * copy of the descriptors and caches each found code until setCurrentConfiguration changes the
 * configuration.
 */
#include "usbip/BoundDeviceRecord.h"

#include "link/LittleEndian.h"

#include <algorithm>

namespace {

constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr size_t kConfigurationHeaderSize = 9;

uint8_t codeForAttributes(uint8_t bmAttributes)
{
    // Only the low two bits count: 1 is isochronous and 2 is bulk. Anything else, including 0 and
    // 3, becomes interrupt; for example, 0x03 gives code 1.
    switch (bmAttributes & 3) {
    case 1:
        return kEndpointTypeIsochronous;
    case 2:
        return kEndpointTypeBulk;
    default:
        return kEndpointTypeInterrupt;
    }
}

}  // namespace

std::optional<uint8_t> findEndpointTypeCode(const uint8_t* descriptors, size_t length, uint32_t configuration,
                                            uint8_t endpointAddress)
{
    if (descriptors == nullptr)
        return std::nullopt;
    const size_t end = std::min(length, kDeviceDescriptorsSize);
    size_t config = kDeviceDescriptorSize;
    size_t total = 0;
    // Each step moves forward by at least a configuration header, so the
    // walk ends within the area.
    for (;;) {
        // A total below 9 is rejected on the next check, so each hop advances. A truncated or
        // wrong-typed header ends the search.
        if (config + kConfigurationHeaderSize > end)
            return std::nullopt;
        const uint8_t* c = descriptors + config;
        total = le::get16(c + 2);
        if (c[1] != kDescriptorConfiguration || total < kConfigurationHeaderSize)
            return std::nullopt;
        // Byte 5 of a configuration header is compared with the wanted configuration value. Byte 2
        // is the little-endian total length used for the hop.
        if (c[5] == configuration)
            break;
        config += total;
    }
    // The configuration's own total length limits the inner walk, which is also capped at the
    // stored area.
    const size_t configEnd = std::min(config + total, end);
    size_t pos = config + kConfigurationHeaderSize;
    while (pos + 2 <= configEnd) {
        const uint8_t* d = descriptors + pos;
        const uint8_t bLength = d[0];
        // A length below 2 would stall or reverse the walk, so it ends the search.
        if (bLength < 2)
            return std::nullopt;
        // The attribute byte at d[3] is only read when it lies inside the configuration.
        if (d[1] == kDescriptorEndpoint && bLength >= 4 && pos + 4 <= configEnd && d[2] == endpointAddress)
            return codeForAttributes(d[3]);
        pos += bLength;
    }
    return std::nullopt;
}

BoundDeviceRecord::BoundDeviceRecord(uint32_t port, const uint8_t* descriptors, size_t length)
    : port_(port), descriptors_(kDeviceDescriptorsSize, 0)
{
    // The descriptor buffer is already zero-filled, so a short or null source leaves zeros, which
    // match no configuration header.
    if (descriptors != nullptr)
        std::copy(descriptors, descriptors + std::min(length, kDeviceDescriptorsSize), descriptors_.begin());
}

void BoundDeviceRecord::setCurrentConfiguration(uint32_t configuration)
{
    // The cache is only cleared on a real change, so repeating the same configuration keeps it.
    if (configuration != currentConfiguration_)
        endpointTypes_.clear();
    currentConfiguration_ = configuration;
}

std::optional<uint8_t> BoundDeviceRecord::endpointTypeCode(uint8_t endpointAddress)
{
    auto it = endpointTypes_.find(endpointAddress);
    if (it != endpointTypes_.end())
        return it->second;
    std::optional<uint8_t> code =
        findEndpointTypeCode(descriptors_.data(), descriptors_.size(), currentConfiguration_, endpointAddress);
    // Only found codes are cached, so a missing endpoint is walked again on each call.
    if (code)
        endpointTypes_.emplace(endpointAddress, *code);
    return code;
}
