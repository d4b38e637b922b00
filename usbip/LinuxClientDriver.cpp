#include "usbip/LinuxClientDriver.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDebugLevelPayload.h"
#include "core/Utf8Text.h"
#include "link/ConnectionManager.h"
#include "link/GrowBuffer.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "usbip/AnswerTranslation.h"
#include "usbip/BindMessage.h"
#include "usbip/DriverMessages.h"
#include "usbip/KernelStreamReader.h"
#include "usbip/RequestTranslation.h"
#include "usbip/SysFile.h"

#include <wx/log.h>

#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

wxString errText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

// Where a send of several parts stopped: `err` 0 when every byte went; else
// the part it stopped in and whether some of that part had gone.
struct SendStop {
    int err = 0;
    size_t part = 0;
    bool partial = false;
};

// The parts are used up as they go.
SendStop sendAllParts(int fd, iovec* parts, size_t count)
{
    SendStop stop;
    const size_t total = count;
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        ssize_t sent = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            stop.err = sent < 0 ? errno : EPIPE;
            stop.part = total - count;
            return stop;
        }
        for (size_t left = static_cast<size_t>(sent); left > 0;) {
            const size_t step = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + step;
            parts->iov_len -= step;
            left -= step;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
                stop.partial = false;
            } else {
                stop.partial = true;
            }
        }
    }
    return stop;
}

SendStop sendAll(int fd, const uint8_t* bytes, size_t n)
{
    iovec part{const_cast<uint8_t*>(bytes), n};
    return sendAllParts(fd, &part, 1);
}

socklen_t fillAddress(sockaddr_un& address, const std::string& name)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = std::min(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

}  // namespace

LinuxClientDriver::LinuxClientDriver(Application* application, ConnectionManager* connections,
                                     const std::atomic<bool>* traceMsgs, std::unique_ptr<VhciPorts> ports,
                                     LinuxDriverOptions options)
    : ClientDriver(application, connections, traceMsgs), ports_(std::move(ports)), options_(std::move(options))
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    unbindHandlers();
    endThreads();
}

// ---- start ----------------------------------------------------------------------

bool LinuxClientDriver::start()
{
    std::string release = options_.kernelRelease;
    if (release.empty()) {
        utsname names{};
        if (uname(&names) != 0) {
            int err = errno;
            wxLogError("Error %d calling uname, %s", err, errText(err));
            return false;
        }
        release = names.release;
    }
    if (std::sscanf(release.c_str(), "%d.%d", &kernelMajor_, &kernelMinor_) != 2) {
        kernelMajor_ = 0;
        kernelMinor_ = 0;
    }
    ports_->setKernelVersion(kernelMajor_, kernelMinor_);
    if (!startUSBIPServer())
        return false;
    acceptThread_ = std::thread(&LinuxClientDriver::usbipServerThreadRoutine, this);
    txThread_ = std::thread(&LinuxClientDriver::driverTxThreadRoutine, this);
    letAnswersThrough(true);
    return true;
}

bool LinuxClientDriver::startUSBIPServer()
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        int err = errno;
        wxLogError("Creating socket for unix domain server, error %lu (%s)", static_cast<unsigned long>(err),
                   errText(err));
        return false;
    }
    sockaddr_un address;
    socklen_t length = fillAddress(address, options_.socketName);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int err = errno;
        wxLogError("bind unix domain socket server, error %lu (%s)", static_cast<unsigned long>(err), errText(err));
        return false;
    }
    if (listen(fd.get(), 5) != 0) {
        int err = errno;
        wxLogError("listen unix domain socket server, error %lu (%s)", static_cast<unsigned long>(err), errText(err));
        return false;
    }
    listenSocket_ = std::move(fd);
    return true;
}

// ---- accept and receive threads ---------------------------------------------------------

void LinuxClientDriver::usbipServerThreadRoutine()
{
    pthread_setname_np(pthread_self(), "qzcl-usbip-acc");
    for (;;) {
        int fd = accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            // The stop shuts the listening socket down to end this thread.
            if (!stopping_)
                wxLogError("accept unix domain socket server failed, error %lu (%s)", static_cast<unsigned long>(err),
                           errText(err));
            return;
        }
        auto device = std::make_shared<VhciDevice>(UniqueFd(fd));
        std::lock_guard<std::mutex> lock(rxMutex_);
        if (stopping_)
            return;
        reapFinishedRxThreads();
        VhciDevice* raw = device.get();
        rxDevices_.push_back(std::move(device));
        raw->rxThread = std::thread(&LinuxClientDriver::usbipRxThreadRoutine, this, raw);
    }
}

// Under rxMutex_. Receive threads whose device went away are joined here, so
// the list does not grow with every attach.
void LinuxClientDriver::reapFinishedRxThreads()
{
    for (auto it = rxDevices_.begin(); it != rxDevices_.end();) {
        if ((*it)->done) {
            if ((*it)->rxThread.joinable())
                (*it)->rxThread.join();
            it = rxDevices_.erase(it);
        } else {
            ++it;
        }
    }
}

void LinuxClientDriver::usbipRxThreadRoutine(VhciDevice* device)
{
    // Named for per-thread figures (top -H, /proc/PID/task/*/comm).
    pthread_setname_np(pthread_self(), "qzcl-usbip-rx");
    KernelStreamReader reader(device->fd());
    // One block for the OUT data of every URB of this device, reused.
    GrowBuffer outData;
    for (;;) {
        uint8_t raw[USBIP_HEADER_SIZE];
        if (int err = reader.read(raw, sizeof raw, true)) {
            if (err > 0)
                wxLogError("Receive usbip header failed, error %lu (%s)", static_cast<unsigned long>(err),
                           errText(err));
            else if (err == KernelStreamReader::kTruncated)
                wxLogError("Received partial usbip header, error %lu (%s)", 0ul, errText(0));
            break;
        }
        std::optional<UsbipHeader> header = parseUsbipHeader(raw, sizeof raw);
        if (!header)
            break;
        if (header->command == USBIP_CMD_SUBMIT) {
            SubmitBody body = submitBody(*header);
            if (body.error != SubmitBodyError::None) {
                wxLogError("Refused usbip submit %u: its lengths do not hold together",
                           static_cast<unsigned>(header->seqnum));
                break;
            }
            if (body.outLength != 0) {
                if (!outData.reserve(body.outLength)) {
                    wxLogError("No memory for %lu bytes of usbip out data", static_cast<unsigned long>(body.outLength));
                    break;
                }
                if (int err = reader.read(outData.data(), body.outLength, false)) {
                    const bool iso = body.packetCount != 0;
                    if (err > 0)
                        wxLogError(iso ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                                       : "Receive submit usbip out data failed, error %lu (%s)",
                                   static_cast<unsigned long>(err), errText(err));
                    else
                        wxLogError(iso ? "Received partial usbip (iso out) data, error %lu (%s)"
                                       : "Received partial usbip out data, error %lu (%s)",
                                   0ul, errText(0));
                    break;
                }
            }
            std::vector<UsbipIsoDescriptor> iso;
            if (body.packetCount != 0) {
                std::vector<uint8_t> descriptors(body.descriptorBytes());
                if (int err = reader.read(descriptors.data(), descriptors.size(), false)) {
                    if (err > 0)
                        wxLogError("Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                                   static_cast<unsigned long>(err), errText(err));
                    else
                        wxLogError("Received partial usbip (iso packet setup) data, error %lu (%s)", 0ul, errText(0));
                    break;
                }
                auto parsed = parseIsoDescriptors(descriptors.data(), descriptors.size(), body.packetCount);
                if (!parsed)
                    break;
                iso = std::move(*parsed);
            }
            if (!translateCmdSubmitToVelkaro(*device, *header, outData.data(), body.outLength, iso))
                break;
        } else if (header->command == USBIP_CMD_UNLINK) {
            translateUnlinkSubmitToVelkaro(*device, *header);
        } else {
            wxLogError("Unknown usbip header.base.command %u ", static_cast<unsigned>(header->command));
        }
    }
    // No answer can reach this device any more; its requests are forgotten
    // and the socket closes once the last holder lets go.
    device->shutdownStream();
    unregisterDevice(*device);
    device->dropPending();
    device->done = true;
}

const std::optional<VhciDevice::Target>& LinuxClientDriver::targetOf(VhciDevice& device, uint8_t slot)
{
    // Read before the tables: a change after it is seen by the next request.
    const uint64_t generation = tablesGeneration_.load(std::memory_order_acquire);
    if (device.targetGeneration == generation && device.targetSlot == slot)
        return device.target;
    device.target.reset();
    device.targetSlot = slot;
    device.targetGeneration = generation;
    if (std::optional<uint64_t> key = keyOfSlot(slot)) {
        VhciDevice::Target target{SlotTable::connectionOf(*key), SlotTable::addressOf(*key), nullptr};
        {
            std::lock_guard<std::mutex> records(deviceRecordsMutex_);
            auto it = deviceRecords_.find(*key);
            if (it != deviceRecords_.end())
                target.binding = it->second;
        }
        device.target = std::move(target);
        if (device.registeredKey != key)
            registerDevice(device, *key);
    }
    return device.target;
}

void LinuxClientDriver::registerDevice(VhciDevice& device, uint64_t key)
{
    unregisterDevice(device);
    std::unique_lock<std::shared_mutex> lock(attachedMutex_);
    attached_[key] = device.shared_from_this();
    device.registeredKey = key;
}

void LinuxClientDriver::unregisterDevice(VhciDevice& device)
{
    if (!device.registeredKey)
        return;
    std::shared_ptr<VhciDevice> gone;
    {
        std::unique_lock<std::shared_mutex> lock(attachedMutex_);
        auto it = attached_.find(*device.registeredKey);
        // A later stream of the same device may have taken the key.
        if (it != attached_.end() && it->second.get() == &device) {
            gone = std::move(it->second);
            attached_.erase(it);
        }
    }
    device.registeredKey.reset();
}

std::shared_ptr<VhciDevice> LinuxClientDriver::deviceOf(uint16_t connectionId, uint32_t address)
{
    std::shared_lock<std::shared_mutex> lock(attachedMutex_);
    auto it = attached_.find(deviceKey(connectionId, address));
    return it == attached_.end() ? nullptr : it->second;
}

ClientDriver::ServerRoute LinuxClientDriver::routeOf(const VhciDevice::Target& target)
{
    return {target.connectionId, target.binding ? target.binding->connection.get() : nullptr};
}

bool LinuxClientDriver::translateCmdSubmitToVelkaro(VhciDevice& device, const UsbipHeader& header,
                                                    const uint8_t* outData, size_t outLength,
                                                    const std::vector<UsbipIsoDescriptor>& isoDescriptors)
{
    const std::optional<VhciDevice::Target>& found = targetOf(device, header.slot());
    std::optional<DeviceTarget> target;
    std::optional<uint8_t> typeCode;
    if (found) {
        target = DeviceTarget{found->connectionId, found->address};
        if (found->binding && needsEndpointType(header)) {
            std::lock_guard<std::mutex> record(found->binding->recordMutex);
            typeCode = found->binding->record.endpointTypeCode(header.endpointAddress());
        }
    }
    SubmitTranslation t =
        translateCmdSubmit(header, outData, outLength, isoDescriptors, target, typeCode);
    switch (t.action) {
    case SubmitAction::AnswerLocally: {
        std::lock_guard<std::mutex> send(device.sendMutex);
        const SendStop stop = sendAll(device.fd(), t.localAnswer.data(), t.localAnswer.size());
        if (stop.err != 0) {
            if (stop.partial)
                wxLogError("Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)",
                           static_cast<unsigned long>(stop.err), errText(stop.err));
            else
                wxLogError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                           static_cast<unsigned long>(stop.err), errText(stop.err));
            return false;
        }
        return true;
    }
    case SubmitAction::Drop:
        wxLogInfo("Unknown endpoint type for device %u, ep %u", static_cast<unsigned>(header.devid),
                  static_cast<unsigned>(header.ep));
        return true;
    case SubmitAction::Reject:
        return false;
    case SubmitAction::Forward:
        break;
    }
    const ServerRoute route = routeOf(*found);
    t.pending.socket = device.fd();
    // Only bulk and interrupt transfers are sent again after a cancel.
    MessagePtr copy;
    if (t.message->type() == MSG_BULK_INT_TRANSFER)
        copy = copyMessage(t.message->bytes(), t.message->size());
    bool gaveUp = false;
    {
        // Recorded before the message leaves, so the answer always finds it.
        std::lock_guard<std::mutex> lock(device.pendingMutex);
        VhciDevice::Pending& p = device.pending[header.seqnum];
        p = VhciDevice::Pending{};
        p.request = std::move(t.pending);
        p.connectionId = target->connectionId;
        p.order = device.nextOrder++;
        const EndpointRequeue::Endpoint endpoint = device.endpointOf(p);
        if (!device.requeue.holding(endpoint)) {
            p.message = std::move(copy);
        } else if (device.requeue.hold(endpoint, {p.order, header.seqnum})) {
            // Its turn comes when the endpoint's cancel is over.
            p.message = std::move(t.message);
            p.waiting = true;
            gaveUp = device.requeue.giveUpWaiting(endpoint, EndpointRequeue::Clock::now());
        } else {
            // Neither sent out of order nor left unanswered.
            wxLogError("Too many requests waiting on endpoint %u of device %u",
                       static_cast<unsigned>(endpoint.endpoint), static_cast<unsigned>(header.devid));
            const bool iso = !p.request.isoDescriptors.empty();
            MessagePtr refusal = allocMessage(iso ? MSG_ISO_TRANSFER_ACK : MSG_BULK_INT_TRANSFER_ACK, iso ? 0 : 4);
            if (refusal) {
                refusal->setRequestHandle(header.seqnum);
                refusal->setAddress(target->address);
                if (!iso)
                    le::put32(refusal->bytes() + 33, static_cast<uint32_t>(-ENOMEM));
                driverTxPut(std::move(refusal), target->connectionId);
            }
            return true;
        }
    }
    if (t.message)
        handleDriverRxMsg(std::move(t.message), route);
    else if (gaveUp)
        sendQueued(device, device.endpointOf(header.ep, header.direction));
    return true;
}

void LinuxClientDriver::translateUnlinkSubmitToVelkaro(VhciDevice& device, const UsbipHeader& header)
{
    // Once taken, the request's answer finds nothing to write, so the kernel
    // gets exactly one answer: the RET_UNLINK below.
    const uint32_t seqnum = header.unlinkSeqnum();
    std::optional<VhciDevice::Pending> pending;
    EndpointRequeue::Endpoint endpoint;
    bool atServer = false;
    {
        std::lock_guard<std::mutex> lock(device.pendingMutex);
        auto it = device.pending.find(seqnum);
        // Already answered, or never forwarded: the kernel has its answer.
        if (it == device.pending.end())
            return;
        pending = std::move(it->second);
        device.pending.erase(it);
        endpoint = device.endpointOf(*pending);
        // One queued here, or ended by an earlier cancel, needs no cancel.
        atServer = !pending->waiting && !device.requeue.awaited(endpoint, seqnum);
        device.requeue.forget(endpoint, seqnum);
        if (atServer) {
            // The server ends every transfer queued on the endpoint.
            std::vector<EndpointRequeue::Request> others;
            for (const auto& entry : device.pending) {
                const VhciDevice::Pending& other = entry.second;
                if (!other.waiting && device.endpointOf(other).endpoint == endpoint.endpoint)
                    others.push_back({other.order, entry.first});
            }
            device.requeue.cancelled(endpoint, others, EndpointRequeue::Clock::now());
        }
    }
    const std::optional<VhciDevice::Target>& found = targetOf(device, header.slot());
    std::optional<DeviceTarget> target;
    if (found)
        target = DeviceTarget{found->connectionId, found->address};
    UnlinkTranslation t = translateCmdUnlink(header, pending->request, target);
    // The server stops the endpoint first; the connection's lock is taken
    // with none of the driver's held.
    if (t.cancel && target && atServer)
        handleDriverRxMsg(std::move(t.cancel), routeOf(*found));
    {
        std::lock_guard<std::mutex> send(device.sendMutex);
        const SendStop stop = sendAll(device.fd(), t.retUnlink.data(), t.retUnlink.size());
        if (stop.partial)
            wxLogError("Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)",
                       static_cast<unsigned long>(stop.err), errText(stop.err));
        else if (stop.err != 0 && stop.err != EBADF)
            wxLogError("Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
                       static_cast<unsigned long>(stop.err), errText(stop.err));
    }
    // The last awaited request may have been this one.
    sendQueued(device, endpoint);
}

bool LinuxClientDriver::requeueAnswered(VhciDevice& device, VhciDevice::Pending& pending, uint32_t seqnum,
                                        const MessageHeader& answer)
{
    const bool again = pending.message != nullptr && cancelledWithoutData(answer);
    device.requeue.answered(device.endpointOf(pending), seqnum, again);
    pending.waiting = again;
    return again;
}

void LinuxClientDriver::sendQueued(VhciDevice& device, const EndpointRequeue::Endpoint& endpoint)
{
    {
        std::lock_guard<std::mutex> lock(device.pendingMutex);
        if (!device.requeue.claimTurn(endpoint))
            return;
    }
    // One request a pass; the turn ends when the queue is empty or a new
    // cancel is awaited, and the queue is bounded.
    for (;;) {
        MessagePtr message;
        uint16_t connectionId = 0;
        {
            std::lock_guard<std::mutex> lock(device.pendingMutex);
            std::optional<uint32_t> next = device.requeue.nextToSend(endpoint);
            if (!next)
                return;
            auto it = device.pending.find(*next);
            if (it == device.pending.end())
                continue;
            VhciDevice::Pending& p = it->second;
            p.waiting = false;
            connectionId = p.connectionId;
            // A bulk or interrupt request keeps its copy for a later cancel.
            if (p.message && p.message->type() == MSG_BULK_INT_TRANSFER)
                message = copyMessage(p.message->bytes(), p.message->size());
            if (!message)
                message = std::move(p.message);
        }
        if (message)
            handleDriverRxMsg(std::move(message), connectionId);
    }
}

// ---- transmit thread -----------------------------------------------------------------------

void LinuxClientDriver::driverTxThreadRoutine()
{
    pthread_setname_np(pthread_self(), "qzcl-driver-tx");
    for (;;) {
        DriverQueueEntry entry = driverTxBlockingTake();
        if (!handleTxEntry(entry))
            return;
    }
}

void LinuxClientDriver::handleAnswerEntry(DriverQueueEntry& entry)
{
    handleTxEntry(entry);
}

bool LinuxClientDriver::handleTxEntry(DriverQueueEntry& entry)
{
    if (!entry.message)
        return false;
    if (tracing())
        wxLogMessage("u->d:%02d %02d", static_cast<int>(entry.message->type()),
                     static_cast<int>(entry.message->address()));
    switch (entry.message->type()) {
    case MSG_DRIVER_FORGET_CONNECTION:
        forgetConnectionSlots(static_cast<uint16_t>(entry.message->address()));
        tablesChanged();
        break;
    case MSG_BIND_ACK:
        bindDevice(std::move(entry.message), entry.connectionId);
        break;
    case MSG_UNBIND_ACK:
        handleDeviceUnbindAckMsg(std::move(entry.message), entry.connectionId);
        break;
    case MSG_DRIVER_STOP:
        return false;
    default:
        translateToUSBIP(std::move(entry.message), entry.connectionId);
        break;
    }
    return true;
}

void LinuxClientDriver::releaseDevice(uint32_t address, uint16_t connectionId)
{
    eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void LinuxClientDriver::bindDevice(MessagePtr message, uint16_t connectionId)
{
    std::optional<BindRecord> bind = parseBindMessage(*message);
    if (!bind) {
        releaseDevice(message->address(), connectionId);
        return;
    }
    BindDecision decision = decideBind(kernelMajor_, kernelMinor_, bind->speedCode);
    if (decision.action == BindAction::RefuseSuperSpeed) {
        const wxString name =
            utf8text::printable(utf8text::decode(bind->deviceName.data(), bind->deviceName.size()));
        wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel 4.13 "
                     "or later",
                     name);
        releaseDevice(bind->address, connectionId);
        eventbus::postPayload(
            ID_SHOW_MESSAGE,
            MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port "
                                             "before using.\nOR use Linux kernel 4.13 or later",
                                             name),
                            MessageBoxStyle::Warning));
        return;
    }
    int port = ports_->usbip_vhci_get_free_port(decision.kernelSpeed);
    if (port < 0) {
        releaseDevice(bind->address, connectionId);
        return;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        int err = errno;
        wxLogError("socket create failed, error %lu (%s)", static_cast<unsigned long>(err), errText(err));
        releaseDevice(bind->address, connectionId);
        return;
    }
    sockaddr_un address;
    socklen_t length = fillAddress(address, options_.socketName);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int err = errno;
        wxLogError("connect failed, error %lu (%s)", static_cast<unsigned long>(err), errText(err));
        releaseDevice(bind->address, connectionId);
        return;
    }
    uint8_t slot = compressAddress(connectionId, bind->address);
    // Slot 0 names no device: the kernel's requests would reach no server.
    if (slot == 0) {
        releaseDevice(bind->address, connectionId);
        return;
    }
    const uint64_t key = deviceKey(connectionId, bind->address);
    // In place before the kernel can send the device's first request; the
    // connection's handle is taken once, here, for all of its requests.
    // Taken before the driver's lock: the manager's lock is never taken under one.
    std::shared_ptr<ConnectionHandle> handle =
        connections_ != nullptr ? connections_->connectionHandle(connectionId) : nullptr;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        deviceRecords_[key] = std::make_shared<VhciDevice::Binding>(
            static_cast<uint32_t>(port), bind->descriptors.data(), bind->descriptors.size(), std::move(handle));
    }
    tablesChanged();
    // Counted as bound before the kernel sees it: a stop that comes while the
    // attach is under way queues the device's detach behind it.
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex_);
        boundDevices_.emplace(key, 0);
    }
    if (!ports_->usbip_vhci_attach_device(port, fd.get(), slot, decision.kernelSpeed)) {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", static_cast<unsigned>(bind->address),
                   port);
        {
            std::lock_guard<std::mutex> lock(boundDevicesMutex_);
            boundDevices_.erase(key);
        }
        {
            std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
            deviceRecords_.erase(key);
        }
        forgetDeviceSlot(connectionId, bind->address);
        tablesChanged();
        releaseDevice(bind->address, connectionId);
        return;
    }
    // The kernel holds its own reference to the socket now.
    fd.reset();
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(MessagePtr message, uint16_t connectionId)
{
    const uint64_t key = deviceKey(connectionId, message->address());
    std::shared_ptr<VhciDevice::Binding> binding;
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        auto it = deviceRecords_.find(key);
        if (it != deviceRecords_.end()) {
            binding = std::move(it->second);
            deviceRecords_.erase(it);
        }
    }
    tablesChanged();
    if (binding && !ports_->usbip_vhci_detach_device(static_cast<int>(binding->record.port())))
        wxLogError("Failed to detach device from vhci_hcd");
    // Free once the kernel no longer uses it, so no new device takes it first.
    if (binding) {
        forgetDeviceSlot(connectionId, message->address());
        tablesChanged();
    }
    std::lock_guard<std::mutex> lock(boundDevicesMutex_);
    boundDevices_.erase(key);
}

void LinuxClientDriver::translateToUSBIP(MessagePtr message, uint16_t connectionId)
{
    // A request handle above 32 bits was never a seqnum of ours.
    if (message->requestHandle() > UINT32_MAX)
        return;
    // The device the answer's server device is attached as; the request
    // handle is the seqnum within that device.
    std::shared_ptr<VhciDevice> device = deviceOf(connectionId, message->address());
    if (!device)
        return;
    std::optional<EndpointRequeue::Endpoint> turn;
    answerKernel(*device, *message, connectionId, turn);
    // An answer that ended a cancel's wait lets the endpoint's queue go.
    if (turn)
        sendQueued(*device, *turn);
}

void LinuxClientDriver::answerKernel(VhciDevice& device, MessageHeader& answerMessage, uint16_t connectionId,
                                     std::optional<EndpointRequeue::Endpoint>& turn)
{
    MessageHeader* message = &answerMessage;
    const uint32_t seqnum = static_cast<uint32_t>(message->requestHandle());
    // The take and the write are one step under the send lock: once an
    // unlink has taken the request, its answer finds nothing to write.
    std::lock_guard<std::mutex> send(device.sendMutex);
    std::optional<VhciDevice::Pending> pending;
    {
        std::lock_guard<std::mutex> lock(device.pendingMutex);
        auto it = device.pending.find(seqnum);
        // A server answers only requests that went to it.
        if (it == device.pending.end() || it->second.connectionId != connectionId || it->second.waiting)
            return;
        const EndpointRequeue::Endpoint endpoint = device.endpointOf(it->second);
        if (device.requeue.awaited(endpoint, seqnum)) {
            turn = endpoint;
            if (requeueAnswered(device, it->second, seqnum, *message))
                return;
        }
        pending = std::move(it->second);
        device.pending.erase(it);
    }
    AnswerTranslation answer = translateAnswer(pending->request, *message);
    if (answer.action == AnswerAction::UnexpectedType) {
        wxLogError("Unexpected msg->type %u response to usbip request", static_cast<unsigned>(message->type()));
        return;
    }
    if (answer.newConfiguration) {
        // Set before the kernel learns of it, so its next request finds the
        // endpoints of the new configuration.
        std::shared_ptr<VhciDevice::Binding> binding;
        {
            std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
            auto it = deviceRecords_.find(deviceKey(connectionId, pending->request.address));
            if (it != deviceRecords_.end())
                binding = it->second;
        }
        if (binding) {
            std::lock_guard<std::mutex> record(binding->recordMutex);
            binding->record.setCurrentConfiguration(*answer.newConfiguration);
        }
    }
    // Header, IN data straight from the answer and ISO descriptors leave in
    // one call; the parts list is reused under the send lock.
    auto header = answer.ret.headerBytes();
    std::vector<iovec>& parts = device.sendParts;
    parts.clear();
    parts.push_back({header.data(), header.size()});
    for (const DataSpan& span : answer.ret.data)
        parts.push_back({message->bytes() + span.offset, span.length});
    if (!answer.ret.isoDescriptors.empty())
        parts.push_back({answer.ret.isoDescriptors.data(), answer.ret.isoDescriptors.size()});
    const SendStop stop = sendAllParts(device.fd(), parts.data(), parts.size());
    if (stop.err != 0) {
        const char* format =
            retSendFailureFormat(message->type(), retPieceAt(answer.ret, stop.part), stop.partial, stop.err);
        if (format != nullptr)
            wxLogError(format, static_cast<unsigned long>(stop.err), errText(stop.err));
    }
}

// ---- debug level --------------------------------------------------------------------------

void LinuxClientDriver::handleSetDriverDebugLevel(wxThreadEvent& event)
{
    event.Skip();
    SetDebugLevelPayload payload;
    if (!eventbus::takePayload(event, payload))
        return;
    setDriverDebugLevel(payload.level, payload.text);
}

void LinuxClientDriver::setDriverDebugLevel(int level, const wxString& text)
{
    const bool on = level == 1;
    // The marker text is data only: no shell ever sees it.
    wxCharBuffer marker = text.mb_str(wxConvLibc);
    syslog(LOG_USER | LOG_NOTICE, "qzcl debug %s %s, %d", on ? "on" : "off", marker.data() ? marker.data() : "",
           level);
    int err = 0;
    if (!writeSysFile(sysPath("/sys/module/usbcore/parameters/usbfs_snoop"), on ? "Y\n" : "N\n", err))
        std::fprintf(stderr, "Error %d setting driver debug level, %s", err, std::strerror(err));
}

// ---- stop ----------------------------------------------------------------------------------------

void LinuxClientDriver::stopUsingAllDevices()
{
    {
        std::lock_guard<std::mutex> lock(boundDevicesMutex_);
        for (const auto& entry : boundDevices_)
            driverTxPut(buildLocalUnbindAck(SlotTable::addressOf(entry.first)), SlotTable::connectionOf(entry.first));
        boundDevices_.clear();
    }
    endThreads();
}

// The transmit thread ends after the detaches queued before its null entry;
// then every socket is shut down, so neither the accept thread nor a receive
// thread waits on the kernel, even for a device whose detach failed.
void LinuxClientDriver::endThreads()
{
    letAnswersThrough(false);
    if (txThread_.joinable()) {
        driverTxPut(nullptr, 0);
        txThread_.join();
    }
    stopping_ = true;
    if (listenSocket_)
        shutdown(listenSocket_.get(), SHUT_RDWR);
    if (acceptThread_.joinable())
        acceptThread_.join();
    listenSocket_.reset();
    std::list<std::shared_ptr<VhciDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        devices.swap(rxDevices_);
    }
    for (auto& device : devices)
        device->shutdownStream();
    for (auto& device : devices)
        if (device->rxThread.joinable())
            device->rxThread.join();
    std::unordered_map<uint64_t, std::shared_ptr<VhciDevice>> gone;
    {
        std::unique_lock<std::shared_mutex> lock(attachedMutex_);
        gone.swap(attached_);
    }
    for (auto& device : devices)
        device->dropPending();
}
