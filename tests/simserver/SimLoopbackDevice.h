#pragma once

#include "SimUsbDevice.h"

#include <deque>
#include <vector>

namespace simserver {

// A vendor-specific device that gives back what it is sent: bytes written to
// bulk OUT 0x01 come back on bulk IN 0x81 as one stream in order, messages
// written to interrupt OUT 0x02 come back one by one on interrupt IN 0x82.
// High speed; 512-byte bulk and 64-byte interrupt packets. Alternate
// setting 1 adds isochronous OUT 0x03 and IN 0x83 (1024-byte packets): each
// packet written comes back as one packet read.
class SimLoopbackDevice : public SimUsbDevice {
public:
    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x0001;
    // Queued bulk bytes beyond this wait until the reader catches up.
    static constexpr size_t kBulkCapacity = 4 * 1024 * 1024;
    static constexpr size_t kInterruptCapacity = 256;   // messages
    // Looped isochronous packets kept; beyond it the oldest are lost, as a
    // device drops what no one reads in time.
    static constexpr size_t kIsoCapacity = 256;

    explicit SimLoopbackDevice(const std::string& serial);

    size_t queuedBulkBytes() const { return bulk_.size() - bulkHead_; }
    // Bulk OUT writes are held, as a device that answers NAK, until the host
    // cancels the endpoint; then it takes them again. Set before use.
    void holdBulkOutUntilCancel() { holdBulkOut_ = true; }

protected:
    std::vector<uint8_t> interfaceDescriptors() const override;
    std::optional<Completion> transferOut(uint8_t endpoint, const uint8_t* data, size_t size) override;
    std::optional<Completion> transferIn(uint8_t endpoint, uint32_t length, std::vector<uint8_t>& in) override;
    void resetState() override;
    void endpointCancelled(uint8_t endpoint) override;
    uint8_t alternateSettings() const override { return 2; }
    bool isoTransfer(uint8_t endpoint, std::vector<SimIsoPacket>& packets, const std::vector<uint8_t>& out,
                     std::vector<uint8_t>& in) override;

private:
    // The bulk stream: bytes from bulkHead_ on are queued. One block, copied
    // into and out of whole, whose room is kept between transfers.
    std::vector<uint8_t> bulk_;
    size_t bulkHead_ = 0;
    std::deque<std::vector<uint8_t>> interrupt_;
    std::deque<std::vector<uint8_t>> iso_;
    bool holdBulkOut_ = false;
};

}  // namespace simserver
