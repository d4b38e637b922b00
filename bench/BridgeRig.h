#pragma once

#include "BusRecorder.h"
#include "FakeApplication.h"
#include "FakeVhci.h"

#include "link/ConnectionManager.h"
#include "usbip/LinuxClientDriver.h"

#include "SimServer.h"

#include <cstdint>
#include <memory>
#include <string>

// The whole bridge in one process: the simulated server with an emulated
// loopback device on loopback TCP, the client's connection manager and Linux
// client driver, and the fake vhci_hcd that hands the device's USB/IP socket
// to the caller, who then plays the kernel on it.
class BridgeRig {
public:
    static constexpr uint32_t kDeviceAddress = 7;

    // With compression off, the client's "/Transport/CompressionLimit" is
    // above any message and the server frames everything raw.
    explicit BridgeRig(bool compressionOff);
    ~BridgeRig();
    BridgeRig(const BridgeRig&) = delete;
    BridgeRig& operator=(const BridgeRig&) = delete;

    // Main thread: connects, logs in and uses the device. False with the
    // reason when any step does not happen in time.
    bool start(std::string& error);
    // The device's kernel end; only after a successful start.
    const KernelEnd& kernel() const { return *kernel_; }

private:
    FakeApplication app_;
    FakeVhci vhci_;
    simserver::SimServer server_;
    bool compressionOff_;
    std::atomic<bool> trace_{false};
    DriverHolder driverHolder_{nullptr};
    std::unique_ptr<BusRecorder> recorder_;
    std::unique_ptr<ConnectionManager> manager_;
    std::unique_ptr<LinuxClientDriver> driver_;
    const KernelEnd* kernel_ = nullptr;
};
