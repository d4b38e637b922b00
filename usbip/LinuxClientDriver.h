#pragma once

#include "core/JoinableThread.h"
#include "core/UniqueFd.h"
#include "link/ConnectionHandle.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/ClientDriver.h"
#include "usbip/EndpointRequeue.h"
#include "usbip/UsbipHeader.h"
#include "usbip/VhciDevice.h"
#include "usbip/VhciPorts.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Where the Linux driver meets the kernel outside the vhci_hcd ports. The
// defaults are the real ones; tests point them at fixtures.
struct LinuxDriverOptions {
    // Put in front of the /sys path of usbfs_snoop.
    std::string sysRoot;
    // The running kernel's release text when empty.
    std::string kernelRelease;
};

// The driver's locks. One may be taken while those above it in the table are
// held, never while one below it is; a lock marked "alone" is taken with
// none of the others held.
//
//   lock                              guards                           on the transfer path
//   ClientDriver::boundDevicesMutex_  boundDevices_                    no (bind, unbind, closes)
//   VhciDevice::sendMutex_            whole answers to the device's    per answer, per local answer,
//                                     stream; taking one's request     per RET_UNLINK, of that device
//   VhciDevice::pendingMutex_         the device's pending requests,   per request and per answer
//                                     requeue state and order          of that device
//   ClientDriver::queueMutex_         transmit queue, answer hand-off  per answer, briefly
//   deviceRecordsMutex_               deviceRecords_                   no (bind, unbind, target
//                                                                      look-ups, SET_CONFIGURATION)
//   VhciDevice::Binding::recordMutex  one bind's endpoint types and    per request needing an
//                                     configuration                    endpoint type, of that device
//   attachedMutex_ (shared), alone    attached_                        shared, once per answer
//   ClientDriver::slotTableMutex_,    the slot table                   no (target look-ups)
//     alone
//   rxMutex_, alone                   rxDevices_                       no (bind, reap, stop)
//
// One device's locks are never held while another device's are taken. No
// lock of the driver is held while a message goes to a server (through the
// device's ConnectionHandle, which takes no lock, or by connection id through
// the ConnectionManager when it has none).
//
// The client driver over the kernel's virtual host controller vhci_hcd. Each
// bind makes a stream pair: one end is handed to the kernel at attach, the
// other is the VhciDevice's, which reads the kernel's requests on its own
// thread and writes the answers. The driver keeps binding, attach and
// detach, the tables the devices look their server device up in, and the
// transmit thread that hands server answers to their device.
class LinuxClientDriver : public ClientDriver, private VhciDevice::Host {
public:
    LinuxClientDriver(Application* application, ConnectionManager* connections, const std::atomic<bool>* traceMsgs,
                      std::unique_ptr<VhciPorts> ports, LinuxDriverOptions options = {});
    // Ends every thread still running (a driver stopped or never started).
    ~LinuxClientDriver() override;

    bool start() override;
    void stopUsingAllDevices() override;
    bool isAttached(uint32_t address, uint16_t connectionId) override;
    void handleSetDriverDebugLevel(wxThreadEvent& event) override;

    // The debug level's file write and system-log marker, without the event.
    void setDriverDebugLevel(int level, const wxString& text);

    int kernelMajorVersion() const { return kernelMajor_; }
    int kernelMinorVersion() const { return kernelMinor_; }

private:
    // VhciDevice::Host.
    uint64_t tablesGeneration() const override { return tablesGeneration_.load(std::memory_order_acquire); }
    std::optional<VhciDevice::Target> lookUpTarget(uint64_t key, uint8_t slot) override;
    std::shared_ptr<VhciDevice::Binding> bindingOf(uint64_t key) override;
    void toServer(MessagePtr message, const ServerRoute& route) override;
    void answerLater(MessagePtr message, uint16_t connectionId) override;
    void streamEnded(VhciDevice& device) override;

    std::shared_ptr<VhciDevice> deviceOf(uint16_t connectionId, uint32_t address);
    void reapFinishedRxThreads();
    // The slot or bind tables changed: every device looks its target up again.
    void tablesChanged() { tablesGeneration_.fetch_add(1, std::memory_order_release); }

    void driverTxThreadRoutine();
    // One entry of the transmit queue; false for the one that ends the thread.
    bool handleTxEntry(DriverQueueEntry& entry);
    void handleAnswerEntry(DriverQueueEntry& entry) override;
    void bindDevice(MessagePtr message, uint16_t connectionId);
    // A bound device that could not be attached: tells the device owner,
    // which fails its use and gives it back to its server.
    void giveBackUnattached(uint32_t address, uint16_t connectionId);
    void handleDeviceUnbindAckMsg(MessagePtr message, uint16_t connectionId);
    void translateToUSBIP(MessagePtr message, uint16_t connectionId);
    void endThreads();
    std::string sysPath(const std::string& path) const { return options_.sysRoot + path; }

    const std::unique_ptr<VhciPorts> ports_;
    LinuxDriverOptions options_;
    JoinableThread txThread_;
    int kernelMajor_ = 0;
    int kernelMinor_ = 0;

    std::mutex rxMutex_;  // guards rxDevices_
    // Every device whose receive thread has not been joined.
    std::list<std::shared_ptr<VhciDevice>> rxDevices_;

    std::mutex deviceRecordsMutex_;
    std::unordered_map<uint64_t, std::shared_ptr<VhciDevice::Binding>> deviceRecords_;
    // Raised after each change of the slot table or of deviceRecords_.
    std::atomic<uint64_t> tablesGeneration_{1};

    // Where answers find their device, by device key. Read once per answer,
    // written at bind and when a device's stream ends.
    std::shared_mutex attachedMutex_;
    std::unordered_map<uint64_t, std::shared_ptr<VhciDevice>> attached_;
};
