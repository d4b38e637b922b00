#pragma once

#include "KernelEnd.h"
#include "SysFixture.h"

#include "usbip/LinuxClientDriver.h"
#include "usbip/VhciPorts.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The kernel's part of attaching and detaching for a LinuxClientDriver in the
// same process: the vhci_hcd files in a private directory, and ports whose
// attach and detach keep each handed-over socket as a KernelEnd. Outlives
// the drivers it gives ports and options to.
class FakeVhci {
public:
    // The driver's options: this fixture's files, kernel release 6.1.
    LinuxDriverOptions options();
    // Free ports and status from this fixture's files; attach and detach
    // play the kernel.
    std::unique_ptr<VhciPorts> ports();

    SysFixture& sys() { return sys_; }
    std::size_t attachedCount();
    // The most recent attach; only valid while attachedCount() > 0.
    KernelEnd& lastAttached();
    std::vector<int> detachedPorts();
    // A failed detach leaves the device's stream open, as a kernel would.
    void setDetachSucceeds(bool succeeds) { detachSucceeds_ = succeeds; }

private:
    class Ports;

    bool attach(int port, int socket, uint32_t devid, unsigned speed);
    bool detach(int port);
    // Under the mutex: the status file with the ports in use.
    void writeStatus();

    SysFixture sys_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<KernelEnd>> ends_;
    std::vector<int> detached_;
    std::set<int> used_;
    std::atomic<bool> detachSucceeds_{true};
};
