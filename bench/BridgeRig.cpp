/*
 * Builds the whole bridge in one process and takes it down in the reverse order of its wiring.
 * start() configures and starts the simulated server with one emulated loopback device. It then
 * creates the bus recorder, connection manager and client driver, and announces the server on
 * loopback TCP. Finally it pumps events until a connection event with state 3 appears and the fake
 * vhci reports an attached device the driver has bound. Each wait is bounded at five seconds, and
 * a miss returns false with a reason.
 */
#include "BridgeRig.h"

#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "DeviceOrderRig.h"
#include "discovery/LookupService.h"
#include "discovery/LookupServices.h"
#include "link/TCPTransport.h"

#include "SimLoopbackDevice.h"

#include <wx/app.h>

#include <climits>

using namespace std::chrono_literals;

BridgeRig::BridgeRig(bool compressionOff) : compressionOff_(compressionOff)
{
}

BridgeRig::~BridgeRig()
{
    // The holder is cleared first, so the manager no longer reaches the driver while the driver,
    // and then the manager it was given, are destroyed.
    driverHolder_ = nullptr;
    driver_.reset();
    manager_.reset();
    // Pending wx events are dispatched here, while the recorder still exists to receive them.
    wxTheApp->ProcessPendingEvents();
    recorder_.reset();
    server_.stop();
}

bool BridgeRig::start(std::string& error)
{
    if (compressionOff_) {
        // INT32_MAX as the limit is above any message size, so the client compresses nothing.
        app_.setLong("/Transport/CompressionLimit", INT32_MAX);
        server_.setCompression(simserver::Compression::Raw);
    }
    simserver::SimDevice report;
    // Copies of every message received would cost the server more than its
    // answers.
    server_.setKeepReceived(false);
    report.address = kDeviceAddress;
    report.idVendor = simserver::SimLoopbackDevice::kVendorId;
    report.idProduct = simserver::SimLoopbackDevice::kProductId;
    report.product = "Sim Loopback";
    server_.addEmulatedDevice(report, std::make_shared<simserver::SimLoopbackDevice>("QZCLBENCH0001"));
    std::string why;
    if (!server_.start(&why)) {
        error = "simulated server: " + why;
        return false;
    }

    // The recorder exists before the manager and driver, so no ID_CONNECTION_CHANGED event posted
    // from then on is missed.
    recorder_ = std::make_unique<BusRecorder>(std::initializer_list<int>{ID_CONNECTION_CHANGED});
    manager_ = std::make_unique<ConnectionManager>(&app_, &driverHolder_, &LookupServices::make);
    driver_ = std::make_unique<LinuxClientDriver>(&app_, manager_.get(), &trace_, vhci_.ports(), vhci_.options());
    if (!driver_->start()) {
        error = "the client driver did not start";
        return false;
    }
    // Set only once the driver has started; on any earlier failure the holder stays null.
    driverHolder_ = driver_.get();
    // The server is announced as if a lookup had found it, over a TCP transport to the port the
    // server bound.
    LookupService::postServerFound(
        nullptr, std::make_unique<TCPTransport>(-1, &app_, "127.0.0.1", server_.port(), false), "bench");
    uint16_t connectionId = 0;
    const bool loggedIn = pumpUntil(
        [&] {
            for (const ConnectionEvent& e : recorder_->payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
                if (e.state == 3) {
                    connectionId = e.connectionId;
                    return true;
                }
            return false;
        },
        5s);
    if (!loggedIn) {
        error = "no login to the simulated server";
        return false;
    }

    // No device owner here: the benchmark gives the connection its order itself.
    eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(kDeviceAddress, connectionId));
    // kernel_ is set only after both the vhci attach and the driver's bind.
    if (!pumpUntil([&] { return vhci_.attachedCount() > 0 && driver_->boundDeviceCount() > 0; }, 5s)) {
        error = "the loopback device was not attached";
        return false;
    }
    // Points into vhci_, so it is valid only while this rig lives.
    kernel_ = &vhci_.lastAttached();
    return true;
}
