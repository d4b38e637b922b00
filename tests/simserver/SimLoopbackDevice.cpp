/*
 * Simulates a loopback USB device: transferOut queues what the host writes, and transferIn and
 * isoTransfer hand it back. A nullopt result leaves the transfer pending instead of completing it.
 * Bulk bytes sit in one vector read from bulkHead_ on, while interrupt messages and isochronous
 * packets are kept whole in deques. holdBulkOut_ is set by holdBulkOutUntilCancel and cleared only
 * by endpointCancelled; resetState empties every queue but leaves that flag alone.
 */
#include "SimLoopbackDevice.h"

namespace simserver {

namespace {

constexpr uint8_t kBulkOut = 0x01;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kInterruptOut = 0x02;
constexpr uint8_t kInterruptIn = 0x82;
constexpr uint8_t kIsoOut = 0x03;
constexpr uint8_t kIsoIn = 0x83;
constexpr uint16_t kIsoMaxPacket = 1024;
constexpr int32_t kOverflow = -75;  // EOVERFLOW: a packet longer than the read

}  // namespace

SimLoopbackDevice::SimLoopbackDevice(const std::string& serial)
    : SimUsbDevice(Identity{kVendorId, kProductId, 0x0100, "qzcl", "Sim Loopback", serial})
{
}

std::vector<uint8_t> SimLoopbackDevice::interfaceDescriptors() const
{
    const std::vector<std::vector<uint8_t>> common = {
        endpointDescriptor(kBulkOut, 2, 512, 0), endpointDescriptor(kBulkIn, 2, 512, 0),
        endpointDescriptor(kInterruptOut, 3, 64, 1), endpointDescriptor(kInterruptIn, 3, 64, 1)};
    // A standard 9-byte interface descriptor (type 4): interface 0, alternate setting 0, four
    // endpoints, class 0xff.
    std::vector<uint8_t> d{9, 4, 0, 0, 4, 0xff, 0, 0, 0};
    for (const auto& e : common)
        d.insert(d.end(), e.begin(), e.end());
    // Alternate setting 1 of the same interface lists six endpoints: the same four as setting 0
    // plus the two isochronous ones, matching alternateSettings() returning 2.
    const std::vector<uint8_t> second{9, 4, 0, 1, 6, 0xff, 0, 0, 0};
    d.insert(d.end(), second.begin(), second.end());
    for (const auto& e : common)
        d.insert(d.end(), e.begin(), e.end());
    for (const auto& e : {endpointDescriptor(kIsoOut, 1, kIsoMaxPacket, 1),
                          endpointDescriptor(kIsoIn, 1, kIsoMaxPacket, 1)})
        d.insert(d.end(), e.begin(), e.end());
    return d;
}

std::optional<SimUsbDevice::Completion> SimLoopbackDevice::transferOut(uint8_t endpoint, const uint8_t* data,
                                                                       size_t size)
{
    Completion done;
    // outAccepted is set to the full size before the endpoint is checked, so a stalled completion
    // carries it too.
    done.outAccepted = static_cast<uint32_t>(size);
    if (endpoint == kBulkOut) {
        if (holdBulkOut_)
            return std::nullopt;
        // A write that would overflow waits, unless nothing is queued: then
        // it is taken whole so that one large write can never wait forever.
        const size_t queued = queuedBulkBytes();
        // Example: with 3 MiB queued, a 2 MiB write stays pending because 5 MiB exceeds the 4 MiB
        // capacity; with nothing queued, even a 10 MiB write is taken.
        if (queued != 0 && queued + size > kBulkCapacity)
            return std::nullopt;
        // Compaction happens only when the insert would otherwise grow the vector; erase shifts
        // the unread bytes down to index 0.
        if (bulkHead_ != 0 && bulk_.size() + size > bulk_.capacity()) {
            // Room at the front is used again before the block grows.
            bulk_.erase(bulk_.begin(), bulk_.begin() + static_cast<long>(bulkHead_));
            bulkHead_ = 0;
        }
        bulk_.insert(bulk_.end(), data, data + size);
        return done;
    }
    if (endpoint == kInterruptOut) {
        if (interrupt_.size() >= kInterruptCapacity)
            return std::nullopt;
        interrupt_.emplace_back(data, data + size);
        return done;
    }
    done.status = kStall;
    return done;
}

std::optional<SimUsbDevice::Completion> SimLoopbackDevice::transferIn(uint8_t endpoint, uint32_t length,
                                                                      std::vector<uint8_t>& in)
{
    Completion done;
    if (endpoint == kBulkIn) {
        const size_t queued = queuedBulkBytes();
        if (queued == 0)
            return std::nullopt;
        // A read gets at most `length` bytes and may get fewer; bulk reads ignore write
        // boundaries.
        const size_t n = std::min<size_t>(length, queued);
        const auto from = bulk_.begin() + static_cast<long>(bulkHead_);
        in.insert(in.end(), from, from + static_cast<long>(n));
        bulkHead_ += n;
        // Once everything is read, clearing keeps the vector's room and resets the head, so a
        // steady stream never needs compaction.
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
        // Interrupt reads keep message boundaries: a 64-byte read of a 100-byte message returns 64
        // bytes and leaves 36.
        const size_t n = std::min<size_t>(length, front.size());
        in.insert(in.end(), front.begin(), front.begin() + static_cast<long>(n));
        // What did not fit stays for the next read.
        front.erase(front.begin(), front.begin() + static_cast<long>(n));
        if (front.empty())
            interrupt_.pop_front();
        return done;
    }
    done.status = kStall;
    return done;
}

bool SimLoopbackDevice::isoTransfer(uint8_t endpoint, std::vector<SimIsoPacket>& packets,
                                    const std::vector<uint8_t>& out, std::vector<uint8_t>& in)
{
    if (endpoint == kIsoOut) {
        // `at` walks through `out` packet by packet, so `out` must hold at least the sum of the
        // packet lengths.
        size_t at = 0;
        for (SimIsoPacket& p : packets) {
            iso_.emplace_back(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + p.length));
            // Past 256 packets, the oldest is dropped each time a new one is queued.
            if (iso_.size() > kIsoCapacity)
                iso_.pop_front();
            at += p.length;
            p.actual = p.length;
        }
        return true;
    }
    if (endpoint == kIsoIn) {
        // Nothing looped: an empty packet, as a device with nothing to send.
        for (SimIsoPacket& p : packets) {
            // A packet with nothing to loop back keeps the actual and status it came with.
            if (iso_.empty())
                continue;
            const std::vector<uint8_t>& front = iso_.front();
            const size_t n = std::min<size_t>(p.length, front.size());
            in.insert(in.end(), front.begin(), front.begin() + static_cast<long>(n));
            p.actual = static_cast<uint32_t>(n);
            // Example: a looped 1024-byte packet read into a 512-byte slot gives actual 512 and
            // kOverflow; its other 512 bytes are lost with the pop.
            if (n < front.size())
                p.status = kOverflow;
            iso_.pop_front();
        }
        return true;
    }
    return false;
}

void SimLoopbackDevice::endpointCancelled(uint8_t endpoint)
{
    // Cancelling any other endpoint changes nothing here.
    if (endpoint == kBulkOut)
        holdBulkOut_ = false;
}

void SimLoopbackDevice::resetState()
{
    // holdBulkOut_ is deliberately left as it is, so a hold survives a reset.
    bulk_.clear();
    bulkHead_ = 0;
    interrupt_.clear();
    iso_.clear();
}

}  // namespace simserver
