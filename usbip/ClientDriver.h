// usbip/: the USB/IP bridge. Header and translation codecs, the client
// driver and its Linux form, the vhci_hcd ports and their sysfs files, the
// slot table, kernel module loading, the requests to the driver (debug
// mode, text commands).
// Uses core/ and link/.

#pragma once

#include "core/EventSubscription.h"
#include "link/ConnectionHandle.h"
#include "link/DriverHolder.h"
#include "link/InlineHandOff.h"
#include "link/MessageHeader.h"
#include "usbip/SlotTable.h"

#include <wx/event.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

class Application;
class ConnectionManager;

// The bridge between the kernel's USB/IP traffic and the server connections,
// without the platform: the queue of server answers for the transmit thread,
// the dispatch of the kernel's requests toward the servers, the device slots
// and the set of devices attached to the kernel.
class ClientDriver : public wxEvtHandler, public DriverSink {
public:
    // Binds the driver's bus handlers. `traceMsgs_` is the application's
    // message-tracing switch, flipped on the main thread while the driver's
    // threads read it.
    ClientDriver(Application* application, ConnectionManager* connections, const std::atomic<bool>* traceMsgs);
    ~ClientDriver() override;
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // Main thread, once. False leaves no thread running and no socket open.
    virtual bool start() = 0;
    // Detaches every device locally and ends the driver's threads.
    virtual void stopUsingAllDevices() = 0;
    // Any thread: the kernel holds the device as attached.
    virtual bool isAttached(uint32_t address, uint16_t connectionId) = 0;
    // Called by a protocol handler before it gives a device back.
    void notifyStopUsingDevice(uint32_t address, uint16_t connectionId) override;
    virtual void handleSetDriverDebugLevel(wxThreadEvent& event) = 0;
    virtual void handleDriverTextCommand(wxThreadEvent& event);
    virtual void freeMsg(MessagePtr message, uint16_t connectionId);

    // Any thread; the queue takes the message. Null ends the transmit thread.
    void driverTxPut(MessagePtr message, uint16_t connectionId) final;
    // A server's answer for the kernel, from a thread that holds none of the
    // driver's locks: when nothing is queued or being handed to the kernel,
    // the calling thread hands it over itself (as the transmit thread
    // would); otherwise it is queued behind the rest.
    void driverAnswerPut(MessagePtr message, uint16_t connectionId) final;
    void compactIsoAnswerPut(MessagePtr message, uint16_t connectionId) final;
    // Where a message made from the kernel's stream goes: its connection,
    // through the handle its device keeps when there is one, else looked up
    // by id.
    struct ServerRoute {
        uint16_t connectionId = 0;
        ConnectionHandle* handle = nullptr;
    };
    // A message made from the kernel's stream, carried toward its server.
    void handleDriverRxMsg(MessagePtr message, uint16_t connectionId);
    void handleDriverRxMsg(MessagePtr message, const ServerRoute& route);
    // The device's slot, assigned on first use; 0 when the table is full.
    uint8_t compressAddress(uint16_t connectionId, uint32_t address);

    std::size_t boundDeviceCount();
    bool optimizeIsoEnabled() const { return optimizeIso_; }
    uint8_t kernelDriverVersion() const { return driverVersion_; }

    static uint64_t deviceKey(uint16_t connectionId, uint32_t address)
    {
        return SlotTable::deviceKey(connectionId, address);
    }

protected:
    struct DriverQueueEntry {
        MessagePtr message;
        uint16_t connectionId = 0;
    };

    // Transmit thread: waits for the front entry and removes it. The entry
    // taken before counts as handled from this call on.
    DriverQueueEntry driverTxBlockingTake();
    // What the transmit thread does with an entry, for driverAnswerPut's
    // callers; only called while answers are let through.
    virtual void handleAnswerEntry(DriverQueueEntry&) {}
    // Lets driverAnswerPut's callers hand answers over themselves, or stops
    // that and waits until none is doing it.
    void letAnswersThrough(bool on);
    std::optional<uint64_t> keyOfSlot(uint8_t slot);
    // An unbound device's slot is free again.
    void forgetDeviceSlot(uint16_t connectionId, uint32_t address);
    // Message 38: the slots of a closed connection are free again.
    void forgetConnectionSlots(uint16_t connectionId);
    bool tracing() const { return traceMsgs_ != nullptr && traceMsgs_->load(std::memory_order_relaxed); }
    void unbindHandlers();

    Application* application_;
    ConnectionManager* connections_;

    // Key -> deviceKey (0 at attach).
    std::unordered_map<uint64_t, uint16_t> boundDevices_;
    // The order of the driver's locks: the table in LinuxClientDriver.h.
    std::mutex boundDevicesMutex_;

private:
    using TableEntry = void (ClientDriver::*)(MessagePtr, const ServerRoute&);

    void handleHubLoginAck(MessagePtr message, uint16_t connectionId);
    // True when the connection took the message; otherwise it stays here.
    bool sendToServer(const ServerRoute& route, MessagePtr& message,
                      const ConnectionHandle::PrepareForServer& prepare = nullptr);
    void handleHubLoginAckRouted(MessagePtr message, const ServerRoute& route);
    void forwardMsgToServer(MessagePtr message, const ServerRoute& route);
    void forwardWithLocalAck(MessagePtr message, const ServerRoute& route);
    void forwardForServerVersion(MessagePtr message, const ServerRoute& route);
    void freeRoutedMsg(MessagePtr message, const ServerRoute& route);
    void dropMsg(MessagePtr message, const ServerRoute& route);

    void handleStopClientDriver(wxThreadEvent& event);
    void handleDriverConnectionChanged(wxThreadEvent& event);
    void handleComPortAdded(wxThreadEvent& event);
    static const std::vector<EventBinding<ClientDriver>>& bindings();

    const std::atomic<bool>* traceMsgs_;
    std::array<TableEntry, 255> handlerTable_{};
    uint8_t driverVersion_ = 255;
    bool optimizeIso_ = false;

    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<DriverQueueEntry> driverQueue_;
    // Under queueMutex_: an entry is handled by the transmit thread or by a
    // caller of driverAnswerPut, never both, which keeps the kernel's
    // answers in their order.
    InlineHandOff handOff_;
    bool answersThrough_ = false;

    std::mutex slotTableMutex_;
    SlotTable slotTable_;

    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
