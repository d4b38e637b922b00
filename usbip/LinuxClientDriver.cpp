#include "usbip/LinuxClientDriver.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDebugLevelPayload.h"
#include "core/Utf8Text.h"
#include "link/ConnectionManager.h"
#include "link/MessageTypes.h"
#include "usbip/BindMessage.h"
#include "usbip/DriverMessages.h"
#include "usbip/SysFile.h"

#include <wx/log.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

namespace {

wxString errText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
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
    try {
        txThread_ = JoinableThread(&LinuxClientDriver::driverTxThreadRoutine, this);
    } catch (const std::system_error& e) {
        // Started from a request on the main loop: that request fails, the client goes on.
        wxLogError("The client driver cannot start: %s", e.what());
        return false;
    }
    letAnswersThrough(true);
    return true;
}

// ---- devices ---------------------------------------------------------------------------

bool LinuxClientDriver::isAttached(uint32_t address, uint16_t connectionId)
{
    std::shared_lock<std::shared_mutex> lock(attachedMutex_);
    return attached_.count(deviceKey(connectionId, address)) != 0;
}

// Receive threads whose device went away are joined here, so the list does
// not grow with every attach; after rxMutex_ is released, as every join is.
void LinuxClientDriver::reapFinishedRxThreads()
{
    std::list<std::shared_ptr<VhciDevice>> finished;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        for (auto it = rxDevices_.begin(); it != rxDevices_.end();) {
            auto next = std::next(it);
            if ((*it)->finished())
                finished.splice(finished.end(), rxDevices_, it);
            it = next;
        }
    }
    for (auto& device : finished)
        device->join();
}

std::optional<VhciDevice::Target> LinuxClientDriver::lookUpTarget(uint64_t key, uint8_t slot)
{
    // The request's slot must still name the device this stream was made for.
    if (keyOfSlot(slot) != key)
        return std::nullopt;
    return VhciDevice::Target{SlotTable::connectionOf(key), SlotTable::addressOf(key), bindingOf(key)};
}

std::shared_ptr<VhciDevice::Binding> LinuxClientDriver::bindingOf(uint64_t key)
{
    std::lock_guard<std::mutex> records(deviceRecordsMutex_);
    auto it = deviceRecords_.find(key);
    return it == deviceRecords_.end() ? nullptr : it->second;
}

void LinuxClientDriver::toServer(MessagePtr message, const ServerRoute& route)
{
    handleDriverRxMsg(std::move(message), route);
}

void LinuxClientDriver::answerLater(MessagePtr message, uint16_t connectionId)
{
    driverTxPut(std::move(message), connectionId);
}

void LinuxClientDriver::streamEnded(VhciDevice& device)
{
    std::shared_ptr<VhciDevice> gone;
    std::unique_lock<std::shared_mutex> lock(attachedMutex_);
    auto it = attached_.find(device.key());
    // A later bind of the same device may have taken the key.
    if (it != attached_.end() && it->second.get() == &device) {
        gone = std::move(it->second);
        attached_.erase(it);
    }
}

std::shared_ptr<VhciDevice> LinuxClientDriver::deviceOf(uint16_t connectionId, uint32_t address)
{
    std::shared_lock<std::shared_mutex> lock(attachedMutex_);
    auto it = attached_.find(deviceKey(connectionId, address));
    return it == attached_.end() ? nullptr : it->second;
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

// The notice alone: the device owner fails the use and gives the device back.
void LinuxClientDriver::giveBackUnattached(uint32_t address, uint16_t connectionId)
{
    eventbus::postPayload(ID_DEVICE_NOT_ATTACHED, QualifiedAddressPayload(address, connectionId));
}

void LinuxClientDriver::bindDevice(MessagePtr message, uint16_t connectionId)
{
    const uint64_t key = deviceKey(connectionId, message->address());
    // Another bind of an attached device would take a second port and
    // replace its records, orphaning the first. Giving the device back (even
    // for a malformed bind) would end the first attachment too, so the extra
    // bind is only dropped. This thread alone adds and removes the records,
    // so the look-up holds until the attach.
    {
        std::lock_guard<std::mutex> lock(deviceRecordsMutex_);
        if (deviceRecords_.count(key) != 0) {
            wxLogError("Connection %u: device %u is attached already, its second bind was dropped",
                       static_cast<unsigned>(connectionId), static_cast<unsigned>(message->address()));
            eventbus::postPayload(ID_DEVICE_ATTACHED, QualifiedAddressPayload(message->address(), connectionId));
            return;
        }
    }
    std::optional<BindRecord> bind = parseBindMessage(*message);
    if (!bind) {
        giveBackUnattached(message->address(), connectionId);
        return;
    }
    BindDecision decision = decideBind(kernelMajor_, kernelMinor_, bind->speedCode);
    if (decision.action == BindAction::RefuseSuperSpeed) {
        const wxString name =
            utf8text::printable(utf8text::decode(bind->deviceName.data(), bind->deviceName.size()));
        wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel 4.13 "
                     "or later",
                     name);
        giveBackUnattached(bind->address, connectionId);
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
        giveBackUnattached(bind->address, connectionId);
        return;
    }
    // A stream made for this bind alone: nothing another process can reach.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        int err = errno;
        wxLogError("socket create failed, error %lu (%s)", static_cast<unsigned long>(err), errText(err));
        giveBackUnattached(bind->address, connectionId);
        return;
    }
    UniqueFd kernelEnd(ends[0]);
    UniqueFd ownEnd(ends[1]);
    uint8_t slot = compressAddress(connectionId, bind->address);
    // Slot 0 names no device: the kernel's requests would reach no server.
    if (slot == 0) {
        giveBackUnattached(bind->address, connectionId);
        return;
    }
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
    // Undoes the records above and gives the device back to its server.
    const auto release = [&] {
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
        giveBackUnattached(bind->address, connectionId);
    };
    if (!ports_->usbip_vhci_attach_device(port, kernelEnd.get(), slot, decision.kernelSpeed)) {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", static_cast<unsigned>(bind->address),
                   port);
        release();
        return;
    }
    // The kernel holds its own reference to its end now.
    kernelEnd.reset();
    auto device = std::make_shared<VhciDevice>(static_cast<VhciDevice::Host&>(*this), key, std::move(ownEnd));
    {
        // Answers find it before the kernel's first request is read.
        std::unique_lock<std::shared_mutex> lock(attachedMutex_);
        attached_[key] = device;
    }
    reapFinishedRxThreads();
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        try {
            device->start();
            rxDevices_.push_back(device);
            eventbus::postPayload(ID_DEVICE_ATTACHED, QualifiedAddressPayload(bind->address, connectionId));
            return;
        } catch (const std::system_error& e) {
            wxLogError("Remote device %u of connection %u: %s; detaching it", static_cast<unsigned>(bind->address),
                       static_cast<unsigned>(connectionId), e.what());
        }
    }
    {
        std::unique_lock<std::shared_mutex> lock(attachedMutex_);
        attached_.erase(key);
    }
    // Without its receive thread nothing reads the kernel's requests.
    if (!ports_->usbip_vhci_detach_device(port))
        wxLogError("Failed to detach device from vhci_hcd");
    release();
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
    if (device)
        device->answer(*message, connectionId);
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
// then every device's stream is shut down, so no receive thread waits on the
// kernel, even for a device whose detach failed.
void LinuxClientDriver::endThreads()
{
    letAnswersThrough(false);
    if (txThread_.joinable()) {
        driverTxPut(nullptr, 0);
        txThread_.join();
    }
    std::list<std::shared_ptr<VhciDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(rxMutex_);
        devices.swap(rxDevices_);
    }
    for (auto& device : devices)
        device->shutdownStream();
    for (auto& device : devices)
        device->join();
    std::unordered_map<uint64_t, std::shared_ptr<VhciDevice>> gone;
    {
        std::unique_lock<std::shared_mutex> lock(attachedMutex_);
        gone.swap(attached_);
    }
    for (auto& device : devices)
        device->dropPending();
}
