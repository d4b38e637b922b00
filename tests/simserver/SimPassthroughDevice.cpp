/*
 * Passes a real USB device, opened through Linux usbfs, through to the simulated server's clients.
 * `open` reads the descriptors and identity, and `start` claims the current configuration's
 * interfaces and launches the reaper thread. `handle` parses each client message. It then answers
 * at once the failures, cancels, clear-halts and the standard requests that change usbfs state,
 * and submits everything else as a URB tracked in `inFlight_` under `mutex_`. The reaper reaps
 * completed URBs, builds their answers and passes them to the sink under `sinkMutex_`; `complete`
 * and `failAll` remove records and notify `reaped_`, which `discard` and `waitControlIdle` wait
 * on. Destruction discards every URB, stops the reaper through the eventfd, then closes the node.
 */
#include "SimPassthroughDevice.h"

#include "SimBytes.h"
#include "SimMessageBuilder.h"
#include "SimMessageTypes.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace simserver {

namespace {

// Longest time the reaper's poll blocks before it rechecks `stopping_` and `gone_`, even when
// nothing writes the eventfd.
constexpr int kPollSliceMs = 250;
// Long enough for a host controller to give back what it was asked to
// cancel, even in an emulated machine.
constexpr auto kReapWait = std::chrono::seconds(5);
// Milliseconds allowed for the GET_CONFIGURATION request `start` sends.
constexpr unsigned kControlTimeoutMs = 2000;
// A bulk URB's buffer starts after its answer's header and result.
constexpr size_t kBulkDataAt = SimAnswerList::kDataAt + 4;
// URB buffers kept for reuse at most.
constexpr size_t kSpareBuffers = 16;

// Turns the last errno into the negative status used in answers; ENODEV becomes -ENODEV. It must
// run before anything else can change errno.
int32_t negativeErrno()
{
    return -static_cast<int32_t>(errno);
}

// A missing or unreadable file gives an empty string, because the stream fails and `line` stays
// empty.
std::string readLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The texts the kernel read from the device, from its sysfs directory.
void readStrings(unsigned bus, unsigned device, SimUsbDevice::Identity& identity)
{
    // Without sysfs the identity's texts stay as they were; `open` then falls back to the product
    // name "Passthrough".
    DIR* dir = ::opendir("/sys/bus/usb/devices");
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string base = std::string("/sys/bus/usb/devices/") + entry->d_name;
        // Entries match on busnum and devnum compared as decimal text. An entry without these
        // files reads as empty and never matches. Names starting with '.' are skipped.
        if (entry->d_name[0] == '.' || readLine(base + "/busnum") != std::to_string(bus) ||
            readLine(base + "/devnum") != std::to_string(device))
            continue;
        identity.manufacturer = readLine(base + "/manufacturer");
        identity.product = readLine(base + "/product");
        identity.serial = readLine(base + "/serial");
        // The first matching entry wins.
        break;
    }
    ::closedir(dir);
}

// usbfs kills a discarded URB (-ENOENT); the server reports a cancel as its
// emulated devices do.
int32_t statusOf(const usbdevfs_urb& u, bool cancelled)
{
    // Only a cancelled URB's -ENOENT becomes `kCancelled`; an -ENOENT on a URB nobody discarded
    // passes through unchanged.
    return cancelled && u.status == -ENOENT ? SimUsbDevice::kCancelled : u.status;
}

// Maps the kernel's speed to the server's speed code. Any other value, including -1 from a failed
// ioctl, falls back to `kHighSpeed`.
uint8_t speedCodeOf(int kernelSpeed)
{
    switch (kernelSpeed) {
    case USB_SPEED_LOW: return 0;
    case USB_SPEED_FULL: return 1;
    case USB_SPEED_HIGH: return 2;
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS: return 3;
    default: return SimUsbDevice::kHighSpeed;
    }
}

}  // namespace

// One record per submitted URB. `inFlight_` owns it under its own address, which also travels as
// the URB's usercontext.
struct SimPassthroughDevice::Urb {
    SimMessage request;                // type, handle and address; no data
    SimUsbfsCodec::Request fields;
    // A bulk or interrupt URB's buffer sits in the frame of its answer,
    // after the result; other kinds have the URB's buffer alone.
    std::vector<uint8_t> buffer;
    // Allocated with calloc, because an isochronous URB's packet descriptors trail the struct and
    // its size depends on their count.
    std::unique_ptr<usbdevfs_urb, void (*)(void*)> urb{nullptr, &std::free};
    // `dropAnswer` is set by a discard that wants no answer; `cancelled` is set by every discard
    // and changes how -ENOENT is reported.
    bool dropAnswer = false;
    bool cancelled = false;
};

std::shared_ptr<SimPassthroughDevice> SimPassthroughDevice::open(unsigned bus, unsigned device, std::string& why)
{
    char path[64];
    // Bus 1, device 4 gives /dev/bus/usb/001/004.
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, device);
    SimFd fd(::open(path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        why = std::string(path) + ": " + std::strerror(errno);
        return nullptr;
    }
    // Reading the node gives the descriptors the kernel keeps.
    std::vector<uint8_t> raw;
    uint8_t chunk[4096];
    // At most 1024 reads of 4096 bytes, so a node that never reports its end cannot loop forever.
    // EINTR retries count toward the limit.
    for (int reads = 0; reads < 1024; ++reads) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        raw.insert(raw.end(), chunk, chunk + n);
    }
    std::vector<uint8_t> deviceDescriptor;
    std::vector<std::vector<uint8_t>> configurations;
    // On failure `why` holds the codec's reason, which gets the path in front of it.
    if (!SimUsbfsCodec::splitDescriptors(raw, deviceDescriptor, configurations, why)) {
        why = std::string(path) + ": " + why;
        return nullptr;
    }
    Identity identity;
    // Offsets 8, 10 and 12 of a USB device descriptor hold idVendor, idProduct and bcdDevice.
    identity.idVendor = bytes::getU16(&deviceDescriptor[8]);
    identity.idProduct = bytes::getU16(&deviceDescriptor[10]);
    identity.bcdDevice = bytes::getU16(&deviceDescriptor[12]);
    readStrings(bus, device, identity);
    if (identity.product.empty())
        identity.product = "Passthrough";
    // A failed query returns -1, which `speedCodeOf` maps to high speed.
    const int speed = ::ioctl(fd.get(), USBDEVFS_GET_SPEED);

    std::shared_ptr<SimPassthroughDevice> made(new SimPassthroughDevice(
        std::move(identity), std::move(fd), std::move(deviceDescriptor), std::move(configurations),
        speedCodeOf(speed)));
    // If `start` fails, dropping `made` runs the destructor. That destructor copes with a missing
    // eventfd and a reaper that never started.
    if (!made->start(why)) {
        why = std::string(path) + ": " + why;
        return nullptr;
    }
    return made;
}

SimPassthroughDevice::SimPassthroughDevice(Identity identity, SimFd fd, std::vector<uint8_t> device,
                                           std::vector<std::vector<uint8_t>> configurations, uint8_t speedCode)
    : SimUsbDevice(std::move(identity)),
      fd_(std::move(fd)),
      device_(std::move(device)),
      configurations_(std::move(configurations)),
      speedCode_(speedCode)
{
}

bool SimPassthroughDevice::start(std::string& why)
{
    // Nonblocking, so the reaper's drain loop ends once the counter is empty.
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) {
        why = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    uint8_t value = 0;
    usbdevfs_ctrltransfer get{};
    // Standard GET_CONFIGURATION: device-to-host, one byte back. The ioctl returns the byte count,
    // so any result but 1 fails `start`.
    get.bRequestType = USB_DIR_IN;
    get.bRequest = USB_REQ_GET_CONFIGURATION;
    get.wLength = 1;
    get.timeout = kControlTimeoutMs;
    get.data = &value;
    if (::ioctl(fd_.get(), USBDEVFS_CONTROL, &get) != 1) {
        why = std::string("GET_CONFIGURATION: ") + std::strerror(errno);
        return false;
    }
    // A value of 0 means unconfigured; `claim` then claims nothing.
    configuration_ = value;
    claim(value);
    // Started last, once the interfaces are claimed. It runs until `stopping_` is set.
    reaper_ = std::thread([this] { reaperLoop(); });
    return true;
}

SimPassthroughDevice::~SimPassthroughDevice()
{
    // Every URB is discarded with its answer dropped, and the wait lasts up to `kReapWait` while
    // the reaper still runs to collect them.
    discard(true, 0, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (wake_.valid()) {
        uint64_t one = 1;
        // Wakes the reaper so it sees `stopping_` without waiting out a poll slice; the result can
        // be ignored because the slice ends the wait anyway.
        ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
        (void)ignored;
    }
    if (reaper_.joinable())
        reaper_.join();
    // Closing the node kills what is left before the URBs' memory goes.
    fd_.reset();
}

void SimPassthroughDevice::setAnswerSink(AnswerSink sink)
{
    // Swapped under `sinkMutex_`, which `complete` and `failAll` hold while they send, so no
    // answer is sent through a sink that is half replaced.
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = std::move(sink);
}

std::vector<uint8_t> SimPassthroughDevice::configurationDescriptor() const
{
    // Configurations are joined in stored order; blocks of 32 and 25 bytes give 57 bytes.
    std::vector<uint8_t> all;
    for (const auto& c : configurations_)
        all.insert(all.end(), c.begin(), c.end());
    return all;
}

std::vector<uint8_t> SimPassthroughDevice::interfaceDescriptors() const
{
    return {};
}

size_t SimPassthroughDevice::inFlight() const
{
    // Counts URBs submitted and not yet reaped or failed.
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.size();
}

void SimPassthroughDevice::reset()
{
    // Every URB is discarded without an answer, waiting until each is reaped.
    discard(true, 0, true);
    // An answer being sent now finishes before the device changes hands.
    std::lock_guard<std::mutex> lock(sinkMutex_);
}

void SimPassthroughDevice::claim(uint8_t configurationValue)
{
    for (const auto& c : configurations_) {
        // Byte 5 of a configuration descriptor is bConfigurationValue. Value 0 means unconfigured,
        // so no block matches.
        if (c[5] != configurationValue || configurationValue == 0)
            continue;
        for (uint8_t number : SimUsbfsCodec::interfaceNumbers(c)) {
            usbdevfs_disconnect_claim take{};
            take.interface = number;
            // DISCONNECT_CLAIM detaches any kernel driver and claims the interface in one call.
            bool ok = ::ioctl(fd_.get(), USBDEVFS_DISCONNECT_CLAIM, &take) == 0;
            if (!ok) {
                // Kernels before 3.9: detach, then claim.
                usbdevfs_ioctl detach{};
                detach.ifno = number;
                detach.ioctl_code = USBDEVFS_DISCONNECT;
                ::ioctl(fd_.get(), USBDEVFS_IOCTL, &detach);
                unsigned int n = number;
                ok = ::ioctl(fd_.get(), USBDEVFS_CLAIMINTERFACE, &n) == 0;
            }
            // Only claimed interfaces are recorded, and `setConfiguration` releases them.
            if (ok)
                claimed_.push_back(number);
        }
    }
}

int SimPassthroughDevice::setConfiguration(uint8_t value)
{
    // usbfs refuses while any interface is claimed; the endpoints' URBs
    // end first so none is lost with the interfaces.
    discard(true, 0, false);
    for (uint8_t number : claimed_) {
        unsigned int n = number;
        ::ioctl(fd_.get(), USBDEVFS_RELEASEINTERFACE, &n);
    }
    claimed_.clear();
    unsigned int v = value;
    // Returns 0 or the negative errno.
    const int status = ::ioctl(fd_.get(), USBDEVFS_SETCONFIGURATION, &v) == 0 ? 0 : negativeErrno();
    if (status == 0)
        configuration_ = value;
    // On failure `configuration_` is unchanged, so the previous configuration's interfaces are
    // claimed again.
    claim(configuration_);
    return status;
}

bool SimPassthroughDevice::isStandardHandledHere(const SimUsbfsCodec::Request& r)
{
    const uint8_t type = r.setup[0];
    const uint8_t request = r.setup[1];
    // The three standard requests that change usbfs state, matched as bmRequestType 0x00, 0x01 and
    // 0x02 with SET_CONFIGURATION, SET_INTERFACE, or CLEAR_FEATURE(ENDPOINT_HALT).
    // `standardControl` does them with dedicated ioctls.
    return (type == (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE) && request == USB_REQ_SET_CONFIGURATION) ||
           (type == (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_INTERFACE) && request == USB_REQ_SET_INTERFACE) ||
           (type == (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_ENDPOINT) && request == USB_REQ_CLEAR_FEATURE &&
            bytes::getU16(&r.setup[2]) == USB_ENDPOINT_HALT);
}

void SimPassthroughDevice::waitControlIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Wakes on `reaped_` and returns once no control URB is in flight, the device is gone, or
    // `kReapWait` has passed. After a timeout the caller goes on anyway.
    reaped_.wait_for(lock, kReapWait, [this] {
        if (gone_)
            return true;
        for (const auto& entry : inFlight_)
            if (entry.second->fields.kind == SimUsbfsCodec::Kind::Control)
                return false;
        return true;
    });
}

SimMessage SimPassthroughDevice::standardControl(const SimMessage& message, const SimUsbfsCodec::Request& r)
{
    const uint8_t request = r.setup[1];
    // wValue sits in setup bytes 2–3 and wIndex in bytes 4–5. For SET_INTERFACE they are the
    // alternate setting and the interface; for CLEAR_FEATURE wIndex's low byte is the endpoint
    // address.
    const uint16_t value = bytes::getU16(&r.setup[2]);
    const uint16_t index = bytes::getU16(&r.setup[4]);
    int32_t status = 0;
    if (request == USB_REQ_SET_CONFIGURATION) {
        status = setConfiguration(static_cast<uint8_t>(value));
    } else if (request == USB_REQ_SET_INTERFACE) {
        usbdevfs_setinterface set{};
        set.interface = index;
        set.altsetting = value;
        status = ::ioctl(fd_.get(), USBDEVFS_SETINTERFACE, &set) == 0 ? 0 : negativeErrno();
    } else {
        status = clearHalt(static_cast<uint8_t>(index));
    }
    // Such an answer carries no data, and its actual length is 0.
    return SimMessageBuilder::controlAck(message, r.setup, status, 0, {});
}

int32_t SimPassthroughDevice::clearHalt(uint8_t endpoint)
{
    // usbfs knows no endpoint 0 here; a control endpoint's halt ends with
    // its next setup packet anyway, so there is nothing to clear.
    if ((endpoint & 0x7f) == 0)
        return 0;
    // The direction bit stays in the address; 0x81 is IN endpoint 1, while 0x00 and 0x80 returned
    // above without an ioctl.
    unsigned int number = endpoint;
    if (::ioctl(fd_.get(), USBDEVFS_CLEAR_HALT, &number) == 0)
        return 0;
    // Not an endpoint of the current setting: the device would stall.
    return errno == ENOENT ? kStall : negativeErrno();
}

SimMessage SimPassthroughDevice::failure(const SimMessage& message, const SimUsbfsCodec::Request& r,
                                         int32_t status)
{
    // Builds an answer of the request's own kind that carries only a status; bulk and interrupt
    // share the default case.
    switch (message.type) {
    case msg::kControlTransfer:
        return SimMessageBuilder::controlAck(message, r.setup, status, 0, {});
    case msg::kClearHalt:
        return SimMessageBuilder::clearHaltAck(message, status);
    case msg::kIsoTransfer:
    case msg::kIsoTransferCompact:
        return SimMessageBuilder::isoAck(message, status, r.packetLengths);
    default:
        return SimMessageBuilder::bulkIntAck(message, status, {});
    }
}

void SimPassthroughDevice::handle(const SimMessage& message, SimAnswerList& answers)
{
    SimUsbfsCodec::Request r;
    std::string why;
    if (!SimUsbfsCodec::parseRequest(message, r, why)) {
        // A cancel gets no answer, even when it cannot be parsed.
        if (message.type != msg::kCancelEndpoint)
            answers.add(failure(message, r, kBadRequest));
        return;
    }
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone = gone_;
    }
    // Clearing endpoint 0's halt waits for earlier control URBs, so its answer follows theirs.
    if (r.kind == SimUsbfsCodec::Kind::ClearHalt && (r.endpoint & 0x7f) == 0)
        waitControlIdle();
    switch (r.kind) {
    case SimUsbfsCodec::Kind::CancelEndpoint:
        // The client has answered the kernel; the URBs' answers find no record.
        discard(false, r.endpoint, false);
        return;
    case SimUsbfsCodec::Kind::ClearHalt:
        answers.add(SimMessageBuilder::clearHaltAck(message, clearHalt(r.endpoint)));
        return;
    default:
        break;
    }
    // Cancel and clear-halt have already run; anything else sent to a gone device fails with
    // -ENODEV without reaching usbfs.
    if (gone) {
        answers.add(failure(message, r, -ENODEV));
        return;
    }
    if (r.kind == SimUsbfsCodec::Kind::Control) {
        // Control requests are answered in order; one done here waits for
        // those queued before it.
        if (isStandardHandledHere(r)) {
            waitControlIdle();
            answers.add(standardControl(message, r));
            return;
        }
    }
    bool answered = false;
    SimMessage answer = submit(message, r, answered);
    // An answer exists only when submission failed; otherwise the reaper answers when the URB
    // completes.
    if (answered)
        answers.add(answer);
}

SimMessage SimPassthroughDevice::submit(const SimMessage& message, const SimUsbfsCodec::Request& r, bool& answered)
{
    // Stays true on every early return, so each failure is answered at once.
    answered = true;
    auto urb = std::make_unique<Urb>();
    urb->request.type = message.type;
    urb->request.requestHandle = message.requestHandle;
    urb->request.address = message.address;
    urb->fields = r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A spare buffer keeps its capacity, which saves an allocation; `assign` and `resize`
        // below set its contents.
        if (!spare_.empty()) {
            urb->buffer.swap(spare_.back());
            spare_.pop_back();
        }
    }
    // The OUT payload starts at `r.outAt` in the request's data and runs to its end.
    const uint8_t* out = message.data.data() + r.outAt;
    const size_t outSize = message.data.size() - r.outAt;
    const size_t packets = r.kind == SimUsbfsCodec::Kind::Iso ? r.packetLengths.size() : 0;
    urb->urb.reset(static_cast<usbdevfs_urb*>(
        std::calloc(1, sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc))));
    if (urb->urb == nullptr)
        return failure(message, r, -ENOMEM);
    usbdevfs_urb& u = *urb->urb;
    size_t total = r.length;
    switch (r.kind) {
    case SimUsbfsCodec::Kind::Control:
        u.type = USBDEVFS_URB_TYPE_CONTROL;
        u.endpoint = 0;
        // The setup packet comes first, then the data area; wLength 18 gives a 26-byte buffer.
        total = 8 + r.length;
        urb->buffer.assign(r.setup, r.setup + 8);
        urb->buffer.resize(total, 0);
        std::copy(out, out + outSize, urb->buffer.begin() + 8);
        break;
    case SimUsbfsCodec::Kind::Iso:
        u.type = USBDEVFS_URB_TYPE_ISO;
        u.number_of_packets = static_cast<int>(packets);
        u.start_frame = r.startFrame;
        total = 0;
        for (size_t i = 0; i < packets; ++i) {
            u.iso_frame_desc[i].length = r.packetLengths[i];
            // Three packets of 192 bytes give a 576-byte buffer. OUT data fills it up to that
            // size, and the rest stays zero.
            total += r.packetLengths[i];
        }
        urb->buffer.assign(total, 0);
        std::copy(out, out + std::min(total, outSize), urb->buffer.begin());
        break;
    default:
        u.type = r.kind == SimUsbfsCodec::Kind::Bulk ? USBDEVFS_URB_TYPE_BULK : USBDEVFS_URB_TYPE_INTERRUPT;
        // Submitted from where its answer will be sent: IN data lands in
        // the answer, and OUT data is copied once, from the request.
        urb->buffer.resize(kBulkDataAt + total);
        std::copy(out, out + outSize, urb->buffer.begin() + kBulkDataAt);
        break;
    }
    if (r.kind != SimUsbfsCodec::Kind::Control)
        u.endpoint = r.endpoint;
    // SHORT_NOT_OK is set only for IN transfers.
    u.flags = (r.shortNotOk && r.in() ? USBDEVFS_URB_SHORT_NOT_OK : 0) | (r.isoAsap ? USBDEVFS_URB_ISO_ASAP : 0);
    // 0 for control and isochronous, whose buffers are all URB data; `kBulkDataAt` for bulk and
    // interrupt. A zero-length transfer passes a null buffer.
    const size_t bufferAt = urb->buffer.size() - total;
    u.buffer = total == 0 ? nullptr : urb->buffer.data() + bufferAt;
    u.buffer_length = static_cast<int>(total);
    // Comes back from REAPURB and finds the record in `inFlight_`.
    u.usercontext = urb.get();

    std::lock_guard<std::mutex> lock(mutex_);
    // With `kMaxInFlight` URBs outstanding the request fails with -EBUSY. On this return, as on a
    // failed submit, `urb` is freed because the kernel never took it.
    if (inFlight_.size() >= kMaxInFlight)
        return failure(message, r, -EBUSY);
    if (::ioctl(fd_.get(), USBDEVFS_SUBMITURB, &u) != 0) {
        // usbfs refuses a request for an endpoint or interface the device
        // does not have in its current setting; the device would stall it.
        const bool unknownRecipient = r.kind == SimUsbfsCodec::Kind::Control && errno == ENOENT &&
                                      (r.setup[0] & USB_RECIP_MASK) != USB_RECIP_DEVICE;
        return failure(message, r, unknownRecipient ? kStall : negativeErrno());
    }
    // Reaping takes the lock, so the record is in place before it is looked for.
    Urb* key = urb.get();
    // The kernel now points into this record's struct and buffer, so it must live until it is
    // reaped or taken by `failAll`.
    inFlight_.emplace(key, std::move(urb));
    answered = false;
    return SimMessage();
}

void SimPassthroughDevice::discard(bool everyEndpoint, uint8_t endpoint, bool dropAnswers)
{
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<Urb*> targets;
    for (auto& entry : inFlight_) {
        Urb& u = *entry.second;
        const bool control = u.fields.kind == SimUsbfsCodec::Kind::Control;
        // Selects all URBs or one endpoint's. Endpoint number 0 (0x00 or 0x80) selects the control
        // URBs, whatever their setup says.
        if (!everyEndpoint && !(control ? (endpoint & 0x7f) == 0 : u.fields.endpoint == endpoint))
            continue;
        if (dropAnswers)
            u.dropAnswer = true;
        u.cancelled = true;
        // Under the lock: the reaper cannot free it and let the address be reused.
        // EINVAL: it has completed and waits to be reaped.
        ::ioctl(fd_.get(), USBDEVFS_DISCARDURB, u.urb.get());
        targets.push_back(&u);
    }
    if (!everyEndpoint && !dropAnswers)
        return;   // a cancel: the reaper answers as the URBs come back
    // Used for discards of all endpoints and for dropped answers. It waits until every target has
    // left `inFlight_`, the device is gone, or `kReapWait` has passed.
    reaped_.wait_for(lock, kReapWait, [&] {
        if (gone_)
            return true;
        for (Urb* u : targets)
            if (inFlight_.count(u) != 0)
                return false;
        return true;
    });
}

void SimPassthroughDevice::reaperLoop()
{
    for (;;) {
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            gone = gone_;
        }
        // usbfs reports completed URBs as writable.
        pollfd fds[2] = {{gone ? -1 : fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
        ::poll(fds, 2, kPollSliceMs);
        if (fds[1].revents & POLLIN) {
            uint64_t drained = 0;
            // Reads until the nonblocking eventfd is empty.
            while (::read(wake_.get(), &drained, sizeof drained) > 0) {
            }
        }
        if (gone)
            continue;
        // Reaps without blocking, at most `kMaxInFlight` per pass. Having none left ends the pass;
        // ENODEV fails every URB once, after which `gone` stops reaping.
        for (size_t reaped = 0; reaped < kMaxInFlight; ++reaped) {
            void* done = nullptr;
            if (::ioctl(fd_.get(), USBDEVFS_REAPURBNDELAY, &done) == 0) {
                complete(static_cast<Urb*>(static_cast<usbdevfs_urb*>(done)->usercontext));
                continue;
            }
            if (errno == ENODEV)
                failAll(-ENODEV);
            break;
        }
    }
}

void SimPassthroughDevice::complete(Urb* urb)
{
    {
        // Held while sending, so answers leave one at a time and `reset` can wait for them. The
        // lock order is `sinkMutex_`, then `mutex_`.
        std::lock_guard<std::mutex> send(sinkMutex_);
        bool drop = false;
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drop = urb->dropAnswer;
            cancelled = urb->cancelled;
        }
        if (!drop && sink_) {
            sent_.clear();
            if (isBulk(urb->fields)) {
                finishBulk(*urb, cancelled);
                // A bulk or interrupt answer is already laid out in the URB's buffer, which is
                // handed to the list.
                sent_.take(urb->buffer);
            } else {
                sent_.add(answer(*urb, cancelled));
            }
            sink_(sent_);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Its buffer serves a later URB.
        if (spare_.size() < kSpareBuffers) {
            // `clear` keeps the capacity, and at most `kSpareBuffers` are kept.
            urb->buffer.clear();
            spare_.push_back(std::move(urb->buffer));
        }
        // Erasing frees the record and its calloc'd URB, now that the kernel is done with them.
        inFlight_.erase(urb);
    }
    // Lets `discard` and `waitControlIdle` recheck their conditions.
    reaped_.notify_all();
}

void SimPassthroughDevice::failAll(int32_t status)
{
    // The kernel freed the URBs of a device that left; none will be reaped.
    std::map<Urb*, std::unique_ptr<Urb>> lost;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        // Marks the device gone and takes every record in one step, so no later reap or discard
        // sees them.
        lost.swap(inFlight_);
    }
    {
        std::lock_guard<std::mutex> send(sinkMutex_);
        sent_.clear();
        for (auto& entry : lost) {
            if (!entry.second->dropAnswer)
                sent_.add(failure(entry.second->request, entry.second->fields, status));
        }
        if (sink_ && !sent_.empty())
            sink_(sent_);
    }
    reaped_.notify_all();
}

SimMessage SimPassthroughDevice::answer(const Urb& urb, bool cancelled) const
{
    const usbdevfs_urb& u = *urb.urb;
    const SimUsbfsCodec::Request& r = urb.fields;
    const int32_t status = statusOf(u, cancelled);
    const size_t actual = static_cast<size_t>(std::max(u.actual_length, 0));
    switch (r.kind) {
    case SimUsbfsCodec::Kind::Control: {
        if (status < 0)
            return SimMessageBuilder::controlAck(urb.request, r.setup, status, 0, {});
        // A buffer of 26 bytes (wLength 18) with 12 bytes moved gives n = 12. IN answers carry
        // buffer bytes 8–19, and OUT answers report 12 with no data.
        const size_t n = std::min(actual, urb.buffer.size() - 8);
        std::vector<uint8_t> in;
        if (r.in())
            in.assign(urb.buffer.begin() + 8, urb.buffer.begin() + 8 + static_cast<long>(n));
        return SimMessageBuilder::controlAck(urb.request, r.setup, 0, static_cast<uint32_t>(n), in);
    }
    case SimUsbfsCodec::Kind::Iso: {
        // Per-packet requested and actual lengths and status come from the kernel's descriptors.
        std::vector<SimUsbfsCodec::IsoPacket> packets(r.packetLengths.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            packets[i].length = u.iso_frame_desc[i].length;
            packets[i].actualLength = u.iso_frame_desc[i].actual_length;
            packets[i].status = static_cast<int32_t>(u.iso_frame_desc[i].status);
        }
        // The whole buffer goes along with the error count and start frame; `isoAnswer` picks the
        // packets' bytes.
        return SimUsbfsCodec::isoAnswer(urb.request, status, static_cast<uint32_t>(u.error_count),
                                        u.start_frame, packets, urb.buffer, r.in());
    }
    default:
        // Bulk and interrupt answers are finished in their frames.
        return SimMessage();
    }
}

bool SimPassthroughDevice::isBulk(const SimUsbfsCodec::Request& r)
{
    return r.kind == SimUsbfsCodec::Kind::Bulk || r.kind == SimUsbfsCodec::Kind::Interrupt;
}

void SimPassthroughDevice::finishBulk(Urb& urb, bool cancelled) const
{
    const usbdevfs_urb& u = *urb.urb;
    const int32_t status = statusOf(u, cancelled);
    const size_t actual = static_cast<size_t>(std::max(u.actual_length, 0));
    std::vector<uint8_t>& frame = urb.buffer;
    // The answer's header is written over the reserved front of the URB's own buffer.
    SimAnswerList::putHeader(frame, urb.request, msg::kBulkIntTransferAck);
    // A cancelled transfer that already moved data reports what moved: a
    // failure says nothing moved, and its host may send it again.
    const bool failed = status < 0 && !(status == kCancelled && actual > 0);
    // Caps the count at the requested length.
    const size_t n = std::min<size_t>(actual, urb.fields.length);
    // The result is either the negative status or the byte count. A cancelled IN transfer that
    // moved 64 bytes reports 64.
    bytes::putU32(&frame[SimAnswerList::kDataAt], static_cast<uint32_t>(failed ? status : static_cast<int32_t>(n)));
    // Only a successful IN answer keeps data, n bytes after the result; OUT answers and failures
    // end at the result.
    frame.resize(kBulkDataAt + (failed || !urb.fields.in() ? 0 : n));
}

}  // namespace simserver
