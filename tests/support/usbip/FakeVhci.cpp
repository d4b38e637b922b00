/*
 * Plays the kernel side of vhci_hcd for tests. The Ports handed to a driver read free ports and
 * status from the fixture's sysfs files, while attach and detach go to FakeVhci. FakeVhci
 * duplicates each handed socket into a KernelEnd and rewrites the status file. One mutex guards
 * the ends and the used and detached port lists, so a test can query them while a driver runs on
 * another thread.
 */
#include "FakeVhci.h"

#include "usbip/SysfsVhciPorts.h"

#include <unistd.h>

// The real files for what the kernel only reports; the fixture for what the
// kernel does.
class FakeVhci::Ports : public VhciPorts {
public:
    // Holds a reference, so the FakeVhci must outlive every Ports it gives out.
    explicit Ports(FakeVhci& vhci) : vhci_(vhci), files_(vhci.sys_.root()) {}

    void setKernelVersion(int major, int minor) override { files_.setKernelVersion(major, minor); }
    int usbip_vhci_get_free_port(unsigned speed) override { return files_.usbip_vhci_get_free_port(speed); }
    bool usbip_vhci_attach_device(int port, int socket, uint32_t devid, unsigned speed) override
    {
        return vhci_.attach(port, socket, devid, speed);
    }
    bool usbip_vhci_detach_device(int port) override { return vhci_.detach(port); }
    std::vector<VhciPortStatus> status() override { return files_.status(); }

private:
    FakeVhci& vhci_;
    SysfsVhciPorts files_;
};

LinuxDriverOptions FakeVhci::options()
{
    LinuxDriverOptions o;
    o.sysRoot = sys_.root();
    o.kernelRelease = "6.1.0-test";
    return o;
}

std::unique_ptr<VhciPorts> FakeVhci::ports()
{
    return std::make_unique<Ports>(*this);
}

// Duplicating the socket lets the test keep its end after the driver closes its own descriptor;
// attach always reports success.
bool FakeVhci::attach(int port, int socket, uint32_t devid, unsigned speed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto end = std::make_unique<KernelEnd>();
    end->fd.reset(dup(socket));
    end->port = port;
    end->devid = devid;
    end->speed = speed;
    ends_.push_back(std::move(end));
    // Each attach takes the port, as the kernel marks it used.
    used_.insert(port);
    writeStatus();
    return true;
}

void FakeVhci::writeStatus()
{
    std::string status = STATUS_HEADING;
    // Writes the eight high-speed lines: status 6 for a port in use and 4 for a free one.
    for (int p = 0; p < 8; ++p)
        status += statusLine("hs", p, used_.count(p) != 0 ? 6 : 4);
    sys_.write("status", status);
}

bool FakeVhci::detach(int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every detach is recorded, even one made to fail, so tests can see the attempt.
    detached_.push_back(port);
    if (!detachSucceeds_)
        return false;
    // The kernel closes the device's stream on detach.
    for (auto& end : ends_)
        if (end->port == port)
            end->fd.reset();
    // ... and frees the port.
    used_.erase(port);
    writeStatus();
    return true;
}

std::size_t FakeVhci::attachedCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_.size();
}

// The reference stays valid after the lock is dropped, because each KernelEnd lives on the heap
// and later attaches only move the owning pointers.
KernelEnd& FakeVhci::lastAttached()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return *ends_.back();
}

std::vector<int> FakeVhci::detachedPorts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return detached_;
}
