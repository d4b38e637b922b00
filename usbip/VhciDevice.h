#pragma once

#include "core/JoinableThread.h"
#include "core/UniqueFd.h"
#include "link/ConnectionHandle.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/ClientDriver.h"
#include "usbip/EndpointRequeue.h"
#include "usbip/PendingRequest.h"
#include "usbip/UsbipHeader.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

// One device attached to a vhci_hcd port, seen from our end of the stream
// pair made at its bind: the other end is the kernel's, so the stream is the
// device's from birth and no other process can reach it. The device owns
// both directions: the receive path (VhciDeviceRx.cpp: the kernel's
// commands translated, the pending requests kept) on its own thread, and the
// answer path (VhciDeviceTx.cpp: answers, unlink answers, requeues) run by
// whoever brings a server's answer. Seqnums are given by the kernel per host
// controller, so only within one device are they unique.
class VhciDevice {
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
    // it at the last look-up.
    struct Target {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        std::shared_ptr<Binding> binding;  // null once unbound
    };

    // What the device needs of its driver. Called with none of the device's
    // locks held.
    class Host {
    public:
        virtual ~Host() = default;
        // Raised after each change of the slot or bind tables.
        virtual uint64_t tablesGeneration() const = 0;
        // The device bound under `key`, when the request's slot still names it.
        virtual std::optional<Target> lookUpTarget(uint64_t key, uint8_t slot) = 0;
        // The bind's record while the device is bound.
        virtual std::shared_ptr<Binding> bindingOf(uint64_t key) = 0;
        // A message made from the kernel's stream, toward its server.
        virtual void toServer(MessagePtr message, const ClientDriver::ServerRoute& route) = 0;
        // A made-up server answer, queued like the server's own.
        virtual void answerLater(MessagePtr message, uint16_t connectionId) = 0;
        // The stream ended: answers for the device go nowhere any more.
        virtual void streamEnded(VhciDevice& device) = 0;
    };

    // `fd` is our end of the stream; `key` the server device of the bind.
    VhciDevice(Host& host, uint64_t key, UniqueFd fd) : host_(host), key_(key), fd_(std::move(fd)) {}
    VhciDevice(const VhciDevice&) = delete;
    VhciDevice& operator=(const VhciDevice&) = delete;
    // The owner has joined the receive thread (join).
    ~VhciDevice() = default;

    uint64_t key() const { return key_; }

    // Starts the receive thread, once.
    void start();
    // True once the receive thread has left the stream.
    bool finished() const { return done_.load(); }
    // Wakes the receive thread and refuses further answers.
    void shutdownStream();
    // Waits for the receive thread; never from it.
    void join();
    // Every request forgotten: the stream ended, or the driver stops.
    void dropPending();

    // A server's answer to one of the device's requests, from the server's
    // connection `connectionId`: written to the kernel, or the request
    // queued to go again after a cancel.
    void answer(MessageHeader& answer, uint16_t connectionId);

private:
    struct Pending {
        PendingRequest request;
        uint16_t connectionId = 0;
        uint64_t order = 0;  // the kernel's order of requests
        // A bulk or interrupt request, shared with the connection that
        // sends it (read only), to send it again after a cancel ended it
        // untouched; or a request waiting its turn.
        MessagePtr message;
        bool waiting = false;  // queued here, not sent to the server
    };

    // Where a write of several parts stopped: `err` 0 when every byte went;
    // else the part it stopped in and whether some of that part had gone.
    struct SendStop {
        int err = 0;
        size_t part = 0;
        bool partial = false;
    };

    // ---- receive path (VhciDeviceRx.cpp) ----
    void receiveLoop();
    // The server device of the request's slot, kept until the slot or bind
    // tables change.
    const std::optional<Target>& targetOf(uint8_t slot);
    // False when the stream is to be given up.
    bool submit(const UsbipHeader& header, const uint8_t* outData, size_t outLength,
                const std::vector<UsbipIsoDescriptor>& isoDescriptors);
    void unlink(const UsbipHeader& header);

    // ---- answer path (VhciDeviceTx.cpp) ----
    // The parts are used up as they go.
    static SendStop sendAllParts(int fd, iovec* parts, size_t count);
    // One whole message to the kernel, under the send lock.
    SendStop writeWhole(const uint8_t* bytes, size_t n);
    // Writes the answer to its request; `turn` names the endpoint whose
    // cancel's wait the answer ended.
    void answerKernel(MessageHeader& answer, uint16_t connectionId,
                      std::optional<EndpointRequeue::Endpoint>& turn);
    // Under pendingMutex_: an answer that ends an awaited request; true when
    // the request was queued to go again and the kernel gets no answer.
    bool requeueAnswered(Pending& pending, uint32_t seqnum, const MessageHeader& answer);
    // Sends the endpoint's queued requests when its turn has come.
    void sendQueued(const EndpointRequeue::Endpoint& endpoint);

    EndpointRequeue::Endpoint endpointOf(uint32_t ep, uint32_t direction) const
    {
        return {this, (ep & 0x7f) | (direction << 7)};
    }
    EndpointRequeue::Endpoint endpointOf(const Pending& p) const
    {
        return endpointOf(p.request.ep, p.request.direction);
    }

    Host& host_;
    const uint64_t key_;
    UniqueFd fd_;
    JoinableThread rxThread_;
    std::atomic<bool> done_{false};

    // Receive thread only.
    std::optional<Target> target_;
    uint8_t targetSlot_ = 0;
    uint64_t targetGeneration_ = 0;  // 0: never looked up

    // Taking a request out of `pending_` and writing its answer are one step
    // under it: an unlinked request is never answered after its RET_UNLINK.
    std::mutex sendMutex_;
    std::vector<iovec> sendParts_;  // one answer's pieces; under sendMutex_

    // Taken inside sendMutex_, never the other way round.
    std::mutex pendingMutex_;
    std::unordered_map<uint32_t, Pending> pending_;  // by seqnum
    EndpointRequeue requeue_;
    uint64_t nextOrder_ = 0;
};
