/*
 * Emulates the device-independent half of a USB device for the simulation server. handle decodes
 * each request message (control, bulk or interrupt, clear-halt, endpoint cancel, isochronous) and
 * adds its answers to a SimAnswerList, while subclasses supply interface descriptors, class
 * requests and endpoint data through virtual hooks. Standard requests are answered here from
 * identity_ and the shared state configuration_, alternate_ and halted_. A bulk or interrupt
 * transfer the subclass cannot end yet waits in held_ in arrival order and is retried by
 * completeHeld after each handled message; a short IN transfer flagged as an error pauses the
 * requests behind it on that endpoint until a halt is cleared or the configuration is set.
 */
#include "SimUsbDevice.h"

#include "SimBytes.h"
#include "SimMessageBuilder.h"
#include "SimMessageTypes.h"
#include "SimUsbfsCodec.h"

#include <algorithm>

namespace simserver {

namespace {

constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetFeature = 3;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;

constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kDeviceQualifier = 6;

// Request body offsets, counted from the start of the data.
constexpr size_t kControlFixed = 16;    // endpoint, flags, setup
// The bulk length field sits at byte 9 and OUT data starts at byte 13.
constexpr size_t kBulkFixed = 13;       // endpoint, flags, type code, length
constexpr size_t kIsoFixed = 17;        // endpoint, flags, length, start frame, count

// A Completion with only kStall set; control turns it into a failed answer with no data.
SimUsbDevice::Completion stall()
{
    SimUsbDevice::Completion c;
    c.status = SimUsbDevice::kStall;
    return c;
}

SimUsbDevice::Completion inData(std::vector<uint8_t> data)
{
    SimUsbDevice::Completion c;
    c.data = std::move(data);
    return c;
}

}  // namespace

SimUsbDevice::SimUsbDevice(Identity identity) : identity_(std::move(identity)) {}

SimUsbDevice::~SimUsbDevice() = default;

std::vector<SimMessage> SimUsbDevice::handle(const SimMessage& request)
{
    SimAnswerList answers;
    handle(request, answers);
    return answers.messages();
}

void SimUsbDevice::handle(const SimMessage& request, SimAnswerList& answers)
{
    const std::vector<uint8_t>& d = request.data;
    switch (request.type) {
    case msg::kControlTransfer:
        answers.add(control(request));
        break;
    case msg::kBulkIntTransfer: {
        // Too short to hold the fixed fields: answered at once with kBadRequest and nothing is
        // held.
        if (d.size() < kBulkFixed) {
            answers.add(SimMessageBuilder::bulkIntAck(request, kBadRequest, {}));
            break;
        }
        Held held;
        // The header only: OUT data is read from the request, and copied
        // only when the transfer has to wait.
        held.request.type = request.type;
        held.request.timeoutMs = request.timeoutMs;
        held.request.reserved = request.reserved;
        held.request.requestHandle = request.requestHandle;
        held.request.address = request.address;
        held.endpoint = static_cast<uint8_t>(bytes::getU32(d.data()));
        const int32_t length = static_cast<int32_t>(bytes::getU32(&d[9]));
        const bool in = (held.endpoint & 0x80) != 0;
        // An OUT request's length field must equal the data attached; a 31-byte OUT arrives as 13
        // + 31 = 44 bytes with length 31. Endpoint words above 0xff are rejected even though their
        // low byte might name a real endpoint.
        if (bytes::getU32(d.data()) > 0xff || length < 0 || !hasEndpoint(held.endpoint) ||
            (!in && static_cast<size_t>(length) != d.size() - kBulkFixed)) {
            answers.add(SimMessageBuilder::bulkIntAck(request, kBadRequest, {}));
            break;
        }
        held.length = static_cast<uint32_t>(length);
        // Flag value 2 marks a transfer for which a short IN result is a failure; attempt acts on
        // it.
        held.shortNotOk = (d[4] & 2) != 0;
        // Every held request was tried after the last request and could not
        // end, so one with none ahead on its endpoint is tried first: the
        // answers come in the order a pass over the queue would give.
        const uint8_t* out = in ? nullptr : d.data() + kBulkFixed;
        const size_t outSize = in ? 0 : d.size() - kBulkFixed;
        // A request behind an unpaused held one on the same endpoint queues without being tried,
        // keeping that endpoint in order; OUT bytes are copied only when the request is kept.
        if (waitsBehind(held.endpoint) || !attempt(held, out, outSize, answers)) {
            if (!in)
                held.outData.assign(out, out + outSize);
            held_.push_back(std::move(held));
        }
        break;
    }
    case msg::kClearHalt: {
        if (d.size() < 4 || !hasEndpoint(static_cast<uint8_t>(bytes::getU32(d.data()))) ||
            bytes::getU32(d.data()) > 0xff) {
            answers.add(SimMessageBuilder::clearHaltAck(request, kBadRequest));
            break;
        }
        clearHalt(static_cast<uint8_t>(bytes::getU32(d.data())));
        answers.add(SimMessageBuilder::clearHaltAck(request, 0));
        break;
    }
    case msg::kCancelEndpoint: {
        // The client has answered the kernel itself; what was held on the
        // endpoint ends here, and the unlinked one's answer finds no record.
        if (d.size() < 4)
            break;
        const uint32_t endpoint = bytes::getU32(d.data());
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->endpoint == endpoint) {
                answers.add(SimMessageBuilder::bulkIntAck(it->request, kCancelled, {}));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        // Held requests carry one-byte endpoints, so a larger value matches nothing above and the
        // subclass hook is skipped.
        if (endpoint <= 0xff)
            endpointCancelled(static_cast<uint8_t>(endpoint));
        break;
    }
    case msg::kIsoTransfer:
    case msg::kIsoTransferCompact:
        answers.add(iso(request));
        break;
    default:
        return;
    }
    // Runs after every known message type: an OUT request handled just now can supply what an
    // earlier-held IN needs, so both may be answered in one reply.
    completeHeld(answers);
}

// Paused requests do not count, so a request sent after a failed short transfer goes ahead of the
// ones it paused.
bool SimUsbDevice::waitsBehind(uint8_t endpoint) const
{
    for (const Held& h : held_) {
        if (h.endpoint == endpoint && !h.paused)
            return true;
    }
    return false;
}

// Leaves the device configured with alternate setting 0, not unconfigured, and drops held requests
// without answering them.
void SimUsbDevice::reset()
{
    held_.clear();
    halted_.clear();
    configuration_ = 1;
    alternate_ = 0;
    resetState();
}

// String indices 1, 2 and 3 match what stringDescriptor serves: manufacturer, product and serial.
// Class bytes 4 to 6 stay zero.
std::vector<uint8_t> SimUsbDevice::deviceDescriptor() const
{
    std::vector<uint8_t> d(18, 0);
    d[0] = 18;
    d[1] = kDeviceDescriptor;
    bytes::putU16(&d[2], 0x0200);
    d[7] = 64;   // bMaxPacketSize0
    bytes::putU16(&d[8], identity_.idVendor);
    bytes::putU16(&d[10], identity_.idProduct);
    bytes::putU16(&d[12], identity_.bcdDevice);
    d[14] = 1;
    d[15] = 2;
    d[16] = 3;
    d[17] = 1;   // bNumConfigurations
    return d;
}

// wTotalLength covers the 9-byte header plus every byte interfaceDescriptors returns; bMaxPower
// counts 2 mA units, so 50 is 100 mA.
std::vector<uint8_t> SimUsbDevice::configurationDescriptor() const
{
    std::vector<uint8_t> rest = interfaceDescriptors();
    std::vector<uint8_t> c(9 + rest.size(), 0);
    c[0] = 9;
    c[1] = kConfigurationDescriptor;
    bytes::putU16(&c[2], static_cast<uint16_t>(9 + rest.size()));
    c[4] = 1;      // bNumInterfaces
    c[5] = 1;      // bConfigurationValue
    c[6] = 0;
    c[7] = 0x80;   // bus powered
    c[8] = 50;     // 100 mA
    std::copy(rest.begin(), rest.end(), c.begin() + 9);
    return c;
}

// Bytes 2 to 7 (USB version, class triple and packet size) are copied from the device descriptor;
// byte 8 is one other-speed configuration.
std::vector<uint8_t> SimUsbDevice::deviceQualifier() const
{
    const std::vector<uint8_t> device = deviceDescriptor();
    std::vector<uint8_t> q(10, 0);
    q[0] = 10;
    q[1] = kDeviceQualifier;
    std::copy(device.begin() + 2, device.begin() + 8, q.begin() + 2);
    q[8] = 1;
    return q;
}

std::optional<std::vector<uint8_t>> SimUsbDevice::stringDescriptor(uint8_t index) const
{
    // Index 0 lists the languages: one LANGID, 0x0409.
    if (index == 0)
        return std::vector<uint8_t>{4, kStringDescriptor, 0x09, 0x04};
    const std::string* text = index == 1   ? &identity_.manufacturer
                              : index == 2 ? &identity_.product
                              : index == 3 ? &identity_.serial
                                           : nullptr;
    if (text == nullptr)
        return std::nullopt;
    // ASCII texts only, so UTF-16 is a zero high byte; at most 126 characters.
    const size_t n = std::min<size_t>(text->size(), 126);
    // A 5-character serial gives 12 bytes: length 12, type 3, then each character followed by a
    // zero byte. The cap of 126 keeps bLength within a byte (2 + 252 = 254).
    std::vector<uint8_t> s(2 + 2 * n, 0);
    s[0] = static_cast<uint8_t>(s.size());
    s[1] = kStringDescriptor;
    for (size_t i = 0; i < n; ++i)
        s[2 + 2 * i] = static_cast<uint8_t>((*text)[i]);
    return s;
}

// Without an override every class or vendor request is stalled by control.
bool SimUsbDevice::classRequest(const Setup&, const std::vector<uint8_t>&, Completion&)
{
    return false;
}

void SimUsbDevice::haltCleared(uint8_t) {}

bool SimUsbDevice::isoTransfer(uint8_t, std::vector<SimIsoPacket>&, const std::vector<uint8_t>&,
                               std::vector<uint8_t>&)
{
    return false;
}

// The packet count is a u32 at byte 13; each packet has a 12-byte record from byte 17 whose first
// u32 is its length, and OUT data follows the last record. Dividing the spare bytes by 12 keeps a
// huge count from overflowing; a count that does not fit leaves lengths empty and the answer
// stalls. Three 192-byte OUT packets put the data at 17 + 36 = 53 and need 576 bytes from there.
SimMessage SimUsbDevice::iso(const SimMessage& request)
{
    const std::vector<uint8_t>& d = request.data;
    std::vector<uint32_t> lengths;
    uint64_t slots = 0;
    if (d.size() >= kIsoFixed) {
        const uint32_t count = bytes::getU32(&d[13]);
        if (count <= (d.size() - kIsoFixed) / 12) {
            for (uint32_t i = 0; i < count; ++i) {
                lengths.push_back(bytes::getU32(&d[kIsoFixed + 12 * i]));
                slots += lengths.back();
            }
        }
    }
    const uint32_t word = d.size() >= 4 ? bytes::getU32(d.data()) : 0;
    const uint8_t endpoint = static_cast<uint8_t>(word);
    const size_t dataAt = kIsoFixed + 12 * lengths.size();
    const bool in = (endpoint & 0x80) != 0;
    // OUT data must hold every packet's slot; the limits are the passthrough's,
    // so an emulated device never builds an answer larger than a real one.
    if (lengths.empty() || lengths.size() > SimUsbfsCodec::kMaxIsoPackets || slots > SimUsbfsCodec::kMaxTransfer ||
        word > 0xff || (endpoint & 0x7f) == 0 || !hasEndpoint(endpoint) ||
        halted(endpoint) || configuration_ == 0 || (!in && d.size() - dataAt < slots))
        return SimMessageBuilder::isoAck(request, kStall, lengths);
    std::vector<SimIsoPacket> packets(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        packets[i].length = lengths[i];
    std::vector<uint8_t> out;
    if (!in)
        out.assign(d.begin() + static_cast<long>(dataAt), d.begin() + static_cast<long>(dataAt + slots));
    std::vector<uint8_t> inData;
    // The default hook returns false, so a device that offers no isochronous endpoint stalls every
    // such request.
    if (!isoTransfer(endpoint, packets, out, inData))
        return SimMessageBuilder::isoAck(request, kStall, lengths);
    return SimMessageBuilder::isoAck(request, packets, inData);
}

// An endpoint absent from the map has never been halted and counts as running.
bool SimUsbDevice::halted(uint8_t endpoint) const
{
    auto it = halted_.find(endpoint);
    return it != halted_.end() && it->second;
}

std::vector<uint8_t> SimUsbDevice::endpointDescriptor(uint8_t address, uint8_t attributes,
                                                      uint16_t maxPacket, uint8_t interval)
{
    std::vector<uint8_t> e{7, 5, address, attributes, 0, 0, interval};
    bytes::putU16(&e[4], maxPacket);
    return e;
}

// The setup packet is the 8 bytes at offset 8. A message too short to hold it is answered with an
// all-zero setup, since none could be read.
SimMessage SimUsbDevice::control(const SimMessage& request)
{
    const std::vector<uint8_t>& d = request.data;
    static const uint8_t noSetup[8] = {};
    if (d.size() < kControlFixed)
        return SimMessageBuilder::controlAck(request, noSetup, kBadRequest, 0, {});
    const uint8_t* raw = &d[8];
    Setup setup;
    setup.requestType = raw[0];
    setup.request = raw[1];
    setup.value = bytes::getU16(&raw[2]);
    setup.index = bytes::getU16(&raw[4]);
    setup.length = bytes::getU16(&raw[6]);
    const bool in = (setup.requestType & 0x80) != 0;
    std::vector<uint8_t> outData(d.begin() + kControlFixed, d.end());
    // An IN request must carry no data and an OUT request exactly wLength bytes.
    if (in ? !outData.empty() : outData.size() != setup.length)
        return SimMessageBuilder::controlAck(request, raw, kBadRequest, 0, {});

    Completion result;
    // Bits 5-6 of bmRequestType zero mean a standard request; class and vendor types both go to
    // classRequest.
    if ((setup.requestType & 0x60) == 0) {
        result = standardRequest(setup, outData);
    } else if (!classRequest(setup, outData, result)) {
        result = stall();
    }
    if (result.status != 0)
        return SimMessageBuilder::controlAck(request, raw, result.status, 0, {});
    // A successful OUT reports all wLength bytes as taken.
    if (!in)
        return SimMessageBuilder::controlAck(request, raw, 0, setup.length, {});
    // IN data is cut to wLength: an 18-byte device descriptor asked for with wLength 8 answers
    // with its first 8 bytes.
    if (result.data.size() > setup.length)
        result.data.resize(setup.length);
    return SimMessageBuilder::controlAck(request, raw, 0,
                                         static_cast<uint32_t>(result.data.size()), result.data);
}

SimUsbDevice::Completion SimUsbDevice::standardRequest(const Setup& s, const std::vector<uint8_t>&)
{
    const uint8_t recipient = s.requestType & 0x1f;
    const bool in = (s.requestType & 0x80) != 0;
    switch (s.request) {
    case kGetDescriptor: {
        if (!in || recipient != 0)
            return stall();
        const uint8_t type = static_cast<uint8_t>(s.value >> 8);
        const uint8_t index = static_cast<uint8_t>(s.value);
        if (type == kDeviceDescriptor && index == 0)
            return inData(deviceDescriptor());
        if (type == kConfigurationDescriptor && index == 0)
            return inData(configurationDescriptor());
        if (type == kDeviceQualifier && index == 0)
            return inData(deviceQualifier());
        if (type == kStringDescriptor) {
            auto text = stringDescriptor(index);
            if (text)
                return inData(*text);
        }
        return stall();
    }
    case kSetConfiguration:
        // Only values 0 and 1 are accepted; with 0 the device is unconfigured and attempt and iso
        // stall every transfer until it is set again.
        if (in || recipient != 0 || s.value > 1)
            return stall();
        // Also what the host does after a port reset, which the device
        // cannot see otherwise: start its protocol afresh.
        configuration_ = static_cast<uint8_t>(s.value);
        alternate_ = 0;
        halted_.clear();
        for (Held& h : held_)
            h.paused = false;
        resetState();
        return {};
    case kGetConfiguration:
        if (!in || recipient != 0)
            return stall();
        return inData({configuration_});
    case kSetInterface:
        // Changing the alternate setting changes which endpoints hasEndpoint accepts and clears
        // every halt.
        if (in || recipient != 1 || s.index != 0 || s.value >= alternateSettings() || configuration_ == 0)
            return stall();
        alternate_ = static_cast<uint8_t>(s.value);
        halted_.clear();
        return {};
    case kGetInterface:
        if (!in || recipient != 1 || s.index != 0 || configuration_ == 0)
            return stall();
        return inData({alternate_});
    case kGetStatus:
        if (!in)
            return stall();
        // Device and interface 0 report zero status.
        if (recipient == 0 || (recipient == 1 && s.index == 0))
            return inData({0, 0});
        // Bit 0 of an endpoint's status is its halt flag.
        if (recipient == 2 && hasEndpoint(static_cast<uint8_t>(s.index)))
            return inData({static_cast<uint8_t>(halted(static_cast<uint8_t>(s.index)) ? 1 : 0), 0});
        return stall();
    case kClearFeature:
    case kSetFeature:
        // Only ENDPOINT_HALT; remote wake-up is not offered.
        if (in || recipient != 2 || s.value != 0 || !hasEndpoint(static_cast<uint8_t>(s.index)))
            return stall();
        if (s.request == kSetFeature)
            halt(static_cast<uint8_t>(s.index));
        else
            clearHalt(static_cast<uint8_t>(s.index));
        return {};
    case kSetAddress:
        // Accepted with no effect; the device keeps no address.
        return in ? stall() : Completion{};
    default:
        return stall();
    }
}

// Returns false only when the subclass hook returns nothing, meaning the transfer must wait; every
// other outcome has added its answer. A halted endpoint or an unconfigured device ends the request
// with kStall. An OUT result is the bytes accepted, capped at the request length.
bool SimUsbDevice::attempt(const Held& held, const uint8_t* out, size_t outSize, SimAnswerList& answers)
{
    const bool in = (held.endpoint & 0x80) != 0;
    if (halted(held.endpoint) || configuration_ == 0) {
        answers.add(SimMessageBuilder::bulkIntAck(held.request, kStall, {}));
        return true;
    }
    if (!in) {
        std::optional<Completion> done = transferOut(held.endpoint, out, outSize);
        if (!done)
            return false;
        answers.add(SimMessageBuilder::bulkIntAck(
            held.request, done->status != 0 ? done->status : static_cast<int32_t>(std::min(done->outAccepted, held.length)),
            {}));
        return true;
    }
    // The IN data goes straight into the answer, after its result.
    std::vector<uint8_t>& frame = answers.start(held.request, msg::kBulkIntTransferAck);
    const size_t resultAt = frame.size();
    frame.resize(resultAt + 4);
    std::optional<Completion> done = transferIn(held.endpoint, held.length, frame);
    if (!done) {
        answers.dropLast();
        return false;
    }
    const size_t dataAt = resultAt + 4;
    // With length 512 and 13 bytes delivered the result is 13, unless shortNotOk is set, when it
    // is kShort and the bytes are dropped.
    if (frame.size() - dataAt > held.length)
        frame.resize(dataAt + held.length);
    const size_t moved = frame.size() - dataAt;
    int32_t result = static_cast<int32_t>(moved);
    if (done->status != 0) {
        result = done->status;
    } else if (moved < held.length && held.shortNotOk) {
        // The bytes are lost, as they are to a host whose transfer failed;
        // what the host had queued behind it must not take the device's
        // next data. What it sends after it learnt of the failure goes
        // through.
        for (Held& h : held_) {
            if (&h != &held && h.endpoint == held.endpoint)
                h.paused = true;
        }
        result = kShort;
    }
    // Negative results carry no data.
    if (result < 0)
        frame.resize(dataAt);
    bytes::putU32(&frame[resultAt], static_cast<uint32_t>(result));
    return true;
}

void SimUsbDevice::completeHeld(SimAnswerList& answers)
{
    // Requests of one endpoint complete in order; data passed between
    // endpoints can let an earlier-held one finish, so passes repeat while
    // something completes (at most once per held request).
    for (size_t pass = 0, limit = held_.size() + 1; pass < limit; ++pass) {
        bool progress = false;
        // Endpoints whose first held request cannot end now; 256 bits.
        uint64_t blocked[4] = {};
        for (auto it = held_.begin(); it != held_.end();) {
            const uint8_t e = it->endpoint;
            if (it->paused || (blocked[e >> 6] >> (e & 63) & 1) != 0) {
                ++it;
                continue;
            }
            // Held OUT requests replay the bytes copied when they were held.
            if (!attempt(*it, it->outData.data(), it->outData.size(), answers)) {
                blocked[e >> 6] |= uint64_t(1) << (e & 63);
                ++it;
                continue;
            }
            it = held_.erase(it);
            progress = true;
        }
        if (!progress)
            break;
    }
}

bool SimUsbDevice::hasEndpoint(uint8_t endpoint) const
{
    // Endpoint 0 exists in both directions without any descriptor.
    if ((endpoint & 0x7f) == 0)
        return true;
    // Only the endpoints of the alternate setting in force.
    if (!interfacesKnown_) {
        // Read once per object; later changes in what interfaceDescriptors returns are not seen.
        interfaces_ = interfaceDescriptors();
        interfacesKnown_ = true;
    }
    const std::vector<uint8_t>& all = interfaces_;
    bool active = true;
    // Each descriptor starts with its length and type: an interface (type 4) switches active by
    // its alternate setting at byte 3, an endpoint (type 5) has its address at byte 2. A length
    // below 2 ends the walk, so a bad descriptor cannot loop forever.
    for (size_t at = 0; at + 3 < all.size() && all[at] >= 2; at += all[at]) {
        if (all[at + 1] == 4)
            active = all[at + 3] == alternate_;
        else if (all[at + 1] == 5 && active && all[at + 2] == endpoint)
            return true;
    }
    return false;
}

// Shared by the clear-halt message and CLEAR_FEATURE: requests paused on the endpoint become
// eligible again, then the subclass is told.
void SimUsbDevice::clearHalt(uint8_t endpoint)
{
    halted_[endpoint] = false;
    resume(endpoint);
    haltCleared(endpoint);
}

void SimUsbDevice::resume(uint8_t endpoint)
{
    for (Held& h : held_) {
        if (h.endpoint == endpoint)
            h.paused = false;
    }
}

}  // namespace simserver
