#pragma once

#include "SimAnswerList.h"
#include "SimMessage.h"
#include "SimMessageBuilder.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simserver {

// One emulated USB device behind the simulated server: transfer requests in,
// transfer answers out. No socket, thread or lock; the server serialises the
// calls. Standard control requests are answered here; the kinds of device add
// their interface descriptors, their endpoints' data and their class requests.
class SimUsbDevice {
public:
    // Linux status values the answers carry.
    static constexpr int32_t kStall = -32;        // EPIPE
    static constexpr int32_t kCancelled = -104;   // ECONNRESET
    static constexpr int32_t kBadRequest = -22;   // EINVAL
    static constexpr int32_t kShort = -121;       // EREMOTEIO

    static constexpr uint8_t kHighSpeed = 2;

    struct Identity {
        uint16_t idVendor = 0;
        uint16_t idProduct = 0;
        uint16_t bcdDevice = 0x0100;
        std::string manufacturer;
        std::string product;
        std::string serial;
    };

    struct Setup {
        uint8_t requestType = 0;
        uint8_t request = 0;
        uint16_t value = 0;
        uint16_t index = 0;
        uint16_t length = 0;
    };

    // How one endpoint transfer or control request ended.
    struct Completion {
        int32_t status = 0;             // 0 or a negative Linux status
        std::vector<uint8_t> data;      // IN data of a control request
        uint32_t outAccepted = 0;       // OUT bytes taken
    };

    // Where a device that completes requests on its own thread sends
    // answers: every one in the list, in order.
    using AnswerSink = std::function<void(SimAnswerList&)>;

    explicit SimUsbDevice(Identity identity);
    virtual ~SimUsbDevice();
    SimUsbDevice(const SimUsbDevice&) = delete;
    SimUsbDevice& operator=(const SimUsbDevice&) = delete;

    // Adds the answers for this request and for held ones it let complete. A
    // bulk or interrupt request that cannot complete yet (IN with nothing to
    // send, OUT with no room) is held, as a device would keep answering NAK.
    virtual void handle(const SimMessage& request, SimAnswerList& answers);
    // The same answers as messages.
    std::vector<SimMessage> handle(const SimMessage& request);

    // A fresh attach: held requests dropped, configuration 1, no halts.
    virtual void reset();

    // Emulated devices answer only from handle(); an empty sink stops answers.
    virtual void setAnswerSink(AnswerSink) {}

    const Identity& identity() const { return identity_; }
    virtual uint8_t speedCode() const { return kHighSpeed; }
    virtual std::vector<uint8_t> deviceDescriptor() const;
    // Every configuration descriptor with everything that belongs to it,
    // one after another.
    virtual std::vector<uint8_t> configurationDescriptor() const;
    std::vector<uint8_t> deviceQualifier() const;
    // Index 0 is the language list; 1 manufacturer, 2 product, 3 serial.
    std::optional<std::vector<uint8_t>> stringDescriptor(uint8_t index) const;
    size_t heldRequests() const { return held_.size(); }

protected:
    // Interface and endpoint descriptors of the one configuration; the same
    // for the device's life.
    virtual std::vector<uint8_t> interfaceDescriptors() const = 0;
    // nullopt: not now, ask again after the next request. OUT data is the
    // request's, valid during the call. IN data, at most `length` bytes, is
    // appended to `in`, the answer being built; on nullopt or a failure
    // whatever was appended is dropped.
    virtual std::optional<Completion> transferOut(uint8_t endpoint, const uint8_t* data, size_t size) = 0;
    virtual std::optional<Completion> transferIn(uint8_t endpoint, uint32_t length, std::vector<uint8_t>& in) = 0;
    // Requests of type class or vendor; false stalls.
    virtual bool classRequest(const Setup& setup, const std::vector<uint8_t>& outData,
                              Completion& result);
    virtual void resetState() {}
    // Called after a clear of an endpoint's halt.
    virtual void haltCleared(uint8_t endpoint);
    // Called after MSG_CANCEL_ENDPOINT ended what the endpoint held.
    virtual void endpointCancelled(uint8_t) {}
    // Alternate settings of interface 0; interfaceDescriptors() holds one
    // interface descriptor for each, numbered from 0.
    virtual uint8_t alternateSettings() const { return 1; }
    // An isochronous transfer to an endpoint of the setting in force. OUT:
    // `out` holds each packet's bytes in a slot as long as its length. IN:
    // the packets' bytes go back to back into `in`. Sets each packet's
    // actual length and status; false stalls every packet.
    virtual bool isoTransfer(uint8_t endpoint, std::vector<SimIsoPacket>& packets,
                             const std::vector<uint8_t>& out, std::vector<uint8_t>& in);

    uint8_t alternate() const { return alternate_; }

    void halt(uint8_t endpoint) { halted_[endpoint] = true; }
    bool halted(uint8_t endpoint) const;

    static std::vector<uint8_t> endpointDescriptor(uint8_t address, uint8_t attributes,
                                                   uint16_t maxPacket, uint8_t interval);

private:
    struct Held {
        SimMessage request;   // header only
        uint8_t endpoint = 0;
        uint32_t length = 0;
        bool shortNotOk = false;
        // Queued behind an IN that failed short: like a host controller's
        // queue, it waits until the host cancels or clears the endpoint.
        bool paused = false;
        std::vector<uint8_t> outData;
    };

    SimMessage control(const SimMessage& request);
    SimMessage iso(const SimMessage& request);
    Completion standardRequest(const Setup& setup, const std::vector<uint8_t>& outData);
    // Adds the answer when the transfer ends now; OUT data at `out`.
    bool attempt(const Held& held, const uint8_t* out, size_t outSize, SimAnswerList& answers);
    void completeHeld(SimAnswerList& answers);
    bool waitsBehind(uint8_t endpoint) const;
    bool hasEndpoint(uint8_t endpoint) const;
    void clearHalt(uint8_t endpoint);
    void resume(uint8_t endpoint);

    Identity identity_;
    uint8_t configuration_ = 1;
    uint8_t alternate_ = 0;
    std::map<uint8_t, bool> halted_;
    std::deque<Held> held_;
    // interfaceDescriptors(), read once for the endpoint checks.
    mutable std::vector<uint8_t> interfaces_;
    mutable bool interfacesKnown_ = false;
};

}  // namespace simserver
