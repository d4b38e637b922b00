#include "SimLoopbackDevice.h"

namespace simserver {

namespace {

constexpr uint8_t kBulkOut = 0x01;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kInterruptOut = 0x02;
constexpr uint8_t kInterruptIn = 0x82;

}  // namespace

SimLoopbackDevice::SimLoopbackDevice(const std::string& serial)
    : SimUsbDevice(Identity{kVendorId, kProductId, 0x0100, "qzcl", "Sim Loopback", serial})
{
}

std::vector<uint8_t> SimLoopbackDevice::interfaceDescriptors() const
{
    std::vector<uint8_t> d{9, 4, 0, 0, 4, 0xff, 0, 0, 0};
    for (const auto& e : {endpointDescriptor(kBulkOut, 2, 512, 0), endpointDescriptor(kBulkIn, 2, 512, 0),
                          endpointDescriptor(kInterruptOut, 3, 64, 1),
                          endpointDescriptor(kInterruptIn, 3, 64, 1)})
        d.insert(d.end(), e.begin(), e.end());
    return d;
}

std::optional<SimUsbDevice::Completion> SimLoopbackDevice::transferOut(uint8_t endpoint,
                                                                       const std::vector<uint8_t>& data)
{
    Completion done;
    done.outAccepted = static_cast<uint32_t>(data.size());
    if (endpoint == kBulkOut) {
        // A write that would overflow waits, unless nothing is queued: then
        // it is taken whole so that one large write can never wait forever.
        const size_t queued = queuedBulkBytes();
        if (queued != 0 && queued + data.size() > kBulkCapacity)
            return std::nullopt;
        if (bulkHead_ != 0 && bulk_.size() + data.size() > bulk_.capacity()) {
            // Room at the front is used again before the block grows.
            bulk_.erase(bulk_.begin(), bulk_.begin() + static_cast<long>(bulkHead_));
            bulkHead_ = 0;
        }
        bulk_.insert(bulk_.end(), data.begin(), data.end());
        return done;
    }
    if (endpoint == kInterruptOut) {
        if (interrupt_.size() >= kInterruptCapacity)
            return std::nullopt;
        interrupt_.push_back(data);
        return done;
    }
    done.status = kStall;
    return done;
}

std::optional<SimUsbDevice::Completion> SimLoopbackDevice::transferIn(uint8_t endpoint, uint32_t length)
{
    Completion done;
    if (endpoint == kBulkIn) {
        const size_t queued = queuedBulkBytes();
        if (queued == 0)
            return std::nullopt;
        const size_t n = std::min<size_t>(length, queued);
        const auto from = bulk_.begin() + static_cast<long>(bulkHead_);
        done.data.assign(from, from + static_cast<long>(n));
        bulkHead_ += n;
        if (bulkHead_ == bulk_.size()) {
            bulk_.clear();
            bulkHead_ = 0;
        }
        return done;
    }
    if (endpoint == kInterruptIn) {
        if (interrupt_.empty())
            return std::nullopt;
        std::vector<uint8_t>& front = interrupt_.front();
        const size_t n = std::min<size_t>(length, front.size());
        done.data.assign(front.begin(), front.begin() + static_cast<long>(n));
        // What did not fit stays for the next read.
        front.erase(front.begin(), front.begin() + static_cast<long>(n));
        if (front.empty())
            interrupt_.pop_front();
        return done;
    }
    done.status = kStall;
    return done;
}

void SimLoopbackDevice::resetState()
{
    bulk_.clear();
    bulkHead_ = 0;
    interrupt_.clear();
}

}  // namespace simserver
