#pragma once

#include "core/UniqueFd.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/ClientDriver.h"
#include "usbip/EndpointRequeue.h"
#include "usbip/PendingRequest.h"
#include "usbip/UsbipHeader.h"
#include "usbip/VhciPorts.h"

#include <sys/uio.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Where the Linux driver meets the kernel outside the vhci_hcd ports. The
// defaults are the real ones; tests point them at fixtures.
struct LinuxDriverOptions {
    // Put in front of the /sys path of usbfs_snoop.
    std::string sysRoot;
    // The running kernel's release text when empty.
    std::string kernelRelease;
    // Abstract-namespace name of the local USB/IP server, first byte zero.
    std::string socketName = std::string("\0sbip_local", 11);
};

// The client driver over the kernel's virtual host controller vhci_hcd: a
// local USB/IP server whose connected sockets are handed to the kernel, one
// receive thread per attached device, and the transmit thread that writes
// back to the kernel the server answers their receiving thread did not
// write itself, and attaches and detaches devices.
class LinuxClientDriver : public ClientDriver {
public:
    LinuxClientDriver(Application* application, ConnectionManager* connections, const std::atomic<bool>* traceMsgs,
                      std::unique_ptr<VhciPorts> ports, LinuxDriverOptions options = {});
    // Ends every thread still running (a driver stopped or never started).
    ~LinuxClientDriver() override;

    bool start() override;
    void stopUsingAllDevices() override;
    void handleSetDriverDebugLevel(wxThreadEvent& event) override;

    // The debug level's file write and system-log marker, without the event.
    void setDriverDebugLevel(int level, const wxString& text);

    int kernelMajorVersion() const { return kernelMajor; }
    int kernelMinorVersion() const { return kernelMinor; }

private:
    // A device's socket, shared by its receive thread and the requests
    // waiting for an answer on it, so a descriptor is closed only when no
    // one can still write to it and is never reused under a pending request.
    struct DeviceStream {
        UniqueFd fd;
    };
    struct Pending {
        PendingRequest request;
        std::shared_ptr<DeviceStream> stream;
        uint16_t connectionId = 0;
        uint64_t order = 0;   // the kernel's order of requests
        // A bulk or interrupt request's copy, to send it again after a
        // cancel ended it untouched; or a request waiting its turn.
        MessagePtr message;
        bool waiting = false;  // queued here, not sent to the server
    };
    struct RxEntry {
        std::shared_ptr<DeviceStream> stream;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void usbipRxThreadRoutine(RxEntry* entry);
    bool translateCmdSubmitToVelkaro(const UsbipHeader& header, const uint8_t* outData, size_t outLength,
                                     const std::vector<UsbipIsoDescriptor>& isoDescriptors,
                                     const std::shared_ptr<DeviceStream>& stream);
    void translateUnlinkSubmitToVelkaro(const UsbipHeader& header, const std::shared_ptr<DeviceStream>& stream);
    void dropPendingOf(const DeviceStream* stream);
    static EndpointRequeue::Endpoint endpointOf(const DeviceStream* stream, uint32_t ep, uint32_t direction);
    static EndpointRequeue::Endpoint endpointOf(const Pending& pending);
    // Under pendingMutex: an answer that ends an awaited request; true when
    // the request was queued to go again and the kernel gets no answer.
    bool requeueAnswered(Pending& pending, uint64_t seqnum, const MessageHeader& answer);
    // Sends the endpoint's queued requests when its turn has come.
    void sendQueued(const EndpointRequeue::Endpoint& endpoint);
    void reapFinishedRxThreads();

    void driverTxThreadRoutine();
    // One entry of the transmit queue; false for the one that ends the thread.
    bool handleTxEntry(DriverQueueEntry& entry);
    void handleAnswerEntry(DriverQueueEntry& entry) override;
    void bindDevice(MessagePtr message, uint16_t connectionId);
    void releaseDevice(uint32_t address, uint16_t connectionId);
    void handleDeviceUnbindAckMsg(MessagePtr message, uint16_t connectionId);
    void translateToUSBIP(MessagePtr message, uint16_t connectionId);
    // Writes the answer to its request; `turn` names the endpoint whose
    // cancel's wait the answer ended.
    void answerKernel(MessageHeader& answer, uint16_t connectionId,
                      std::optional<EndpointRequeue::Endpoint>& turn);

    void endThreads();
    std::string sysPath(const std::string& path) const { return options.sysRoot + path; }

    const std::unique_ptr<VhciPorts> ports;
    LinuxDriverOptions options;
    std::thread acceptThread;
    std::thread txThread;
    UniqueFd listenSocket;
    int kernelMajor = 0;
    int kernelMinor = 0;
    std::atomic<bool> stopping{false};

    std::mutex rxMutex;  // guards rxThreads
    std::list<std::unique_ptr<RxEntry>> rxThreads;

    // May be taken while socketSendMutex is held, never the other way round.
    std::mutex deviceRecordsMutex;
    std::unordered_map<uint64_t, std::unique_ptr<BoundDeviceRecord>> deviceRecords;

    std::mutex pendingMutex;
    std::unordered_map<uint64_t, Pending> pendingRequests;
    // Both under pendingMutex.
    EndpointRequeue requeue;
    uint64_t nextOrder = 0;

    // Every whole answer to any device socket. Taking a pending request and
    // writing its answer happen under it, so an unlinked request is never
    // answered after its RET_UNLINK.
    std::mutex socketSendMutex;
    // The pieces of one answer to the kernel; under socketSendMutex.
    std::vector<iovec> sendParts;
};
