#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kConfigurationAreaSize = 65535;
// The device descriptor followed by the configuration area.
constexpr size_t kDeviceDescriptorsSize = kDeviceDescriptorSize + kConfigurationAreaSize;

// endpointTypeCode values of the server's transfer requests.
constexpr uint8_t kEndpointTypeIsochronous = 0;
constexpr uint8_t kEndpointTypeInterrupt = 1;
constexpr uint8_t kEndpointTypeBulk = 3;

// The transfer type of an endpoint of the given configuration, found by
// walking the stored descriptors: the first endpoint descriptor with that
// address inside that configuration decides. None when the configuration or
// the endpoint is not there, or the descriptors do not hold together. Never
// reads outside the given bytes or past the configuration area.
std::optional<uint8_t> findEndpointTypeCode(const uint8_t* descriptors, size_t length, uint32_t configuration,
                                            uint8_t endpointAddress);

// One device attached to a vhci_hcd port: its port, the descriptors it had
// when it was bound, the configuration in force and the endpoint types found
// so far. No lock inside; the driver guards its records.
class BoundDeviceRecord {
public:
    // Takes the first kDeviceDescriptorsSize bytes; missing bytes are zero.
    BoundDeviceRecord(uint32_t port, const uint8_t* descriptors, size_t length);

    uint32_t port() const { return port_; }
    uint32_t currentConfiguration() const { return currentConfiguration_; }
    const std::vector<uint8_t>& descriptors() const { return descriptors_; }

    // A successful SET_CONFIGURATION. The cached types belong to the old
    // configuration, so a change forgets them.
    void setCurrentConfiguration(uint32_t configuration);

    // Looked up once per endpoint and configuration, then cached.
    std::optional<uint8_t> endpointTypeCode(uint8_t endpointAddress);

private:
    uint32_t port_;
    uint32_t currentConfiguration_ = 1;
    std::vector<uint8_t> descriptors_;
    std::unordered_map<uint8_t, uint8_t> endpointTypes_;
};
