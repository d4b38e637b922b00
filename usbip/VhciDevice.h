#pragma once

#include "core/UniqueFd.h"
#include "link/ConnectionHandle.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/EndpointRequeue.h"
#include "usbip/PendingRequest.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

// One device attached to a vhci_hcd port, seen from this end of the socket
// handed to the kernel: the stream and its receive thread, the requests
// forwarded and not yet answered (by seqnum, which the kernel gives per host
// controller, so only within one device is it unique), the endpoints'
// requeue state and the lock over whole answers written to the stream. Which
// server device it is comes from its requests' slot and is kept, with the
// bind's record and connection handle, until the slots or the binds change.
class VhciDevice : public std::enable_shared_from_this<VhciDevice> {
public:
    // What a bind made for one server device, shared by its stream while
    // the kernel still uses it.
    struct Binding {
        Binding(uint32_t port, const uint8_t* descriptors, size_t length, std::shared_ptr<ConnectionHandle> handle)
            : record(port, descriptors, length), connection(std::move(handle))
        {
        }
        std::mutex recordMutex;     // guards record
        BoundDeviceRecord record;
        // Taken at bind; null when the connection was already gone.
        const std::shared_ptr<ConnectionHandle> connection;
    };

    // The server device its requests go to, as the slot and bind tables had
    // it at `targetGeneration`.
    struct Target {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        std::shared_ptr<Binding> binding;  // null once unbound
    };

    struct Pending {
        PendingRequest request;
        uint16_t connectionId = 0;
        uint64_t order = 0;  // the kernel's order of requests
        // A bulk or interrupt request's copy, to send it again after a
        // cancel ended it untouched; or a request waiting its turn.
        MessagePtr message;
        bool waiting = false;  // queued here, not sent to the server
    };

    explicit VhciDevice(UniqueFd fd) : fd_(std::move(fd)) {}
    VhciDevice(const VhciDevice&) = delete;
    VhciDevice& operator=(const VhciDevice&) = delete;
    // The owner has joined the receive thread.
    ~VhciDevice() = default;

    int fd() const { return fd_.get(); }
    // Wakes the receive thread and refuses further answers.
    void shutdownStream();

    // Receive thread only.
    std::optional<Target> target;
    uint8_t targetSlot = 0;
    uint64_t targetGeneration = 0;  // 0: never looked up
    std::optional<uint64_t> registeredKey;

    std::thread rxThread;
    std::atomic<bool> done{false};

    // Taking a request out of `pending` and writing its answer are one step
    // under it: an unlinked request is never answered after its RET_UNLINK.
    std::mutex sendMutex;
    std::vector<iovec> sendParts;  // one answer's pieces; under sendMutex

    // Taken inside sendMutex, never the other way round.
    std::mutex pendingMutex;
    std::unordered_map<uint32_t, Pending> pending;  // by seqnum
    EndpointRequeue requeue;
    uint64_t nextOrder = 0;

    EndpointRequeue::Endpoint endpointOf(uint32_t ep, uint32_t direction) const
    {
        return {this, (ep & 0x7f) | (direction << 7)};
    }
    EndpointRequeue::Endpoint endpointOf(const Pending& p) const
    {
        return endpointOf(p.request.ep, p.request.direction);
    }
    // Every request forgotten: the stream ended, or the driver stops.
    void dropPending();

private:
    UniqueFd fd_;
};
