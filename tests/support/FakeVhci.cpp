/*
 * Stands in for the kernel's vhci driver in tests. options() gives driver options whose attach and
 * detach hooks land here. Each attach keeps a duplicate of the device's socket as a KernelEnd that
 * a test can read and write. One mutex guards the list of ends and the list of detached ports.
 */
#include "FakeVhci.h"

#include <unistd.h>

namespace {

std::string uniqueSocketName()
{
    static std::atomic<int> counter{0};
    // The leading NUL byte begins an abstract Linux socket name. The pid and the counter keep
    // names apart across processes and across fakes.
    return std::string(1, '\0') + "qzcl-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

LinuxDriverOptions FakeVhci::options()
{
    LinuxDriverOptions o;
    o.sysRoot = sys_.root();
    o.kernelRelease = "6.1.0-test";
    o.socketName = uniqueSocketName();
    o.attach = [this](int port, int socket, uint32_t devid, unsigned speed) {
        return attach(port, socket, devid, speed);
    };
    o.detach = [this](int port) { return detach(port); };
    return o;
}

bool FakeVhci::attach(int port, int socket, uint32_t devid, unsigned speed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto end = std::make_unique<KernelEnd>();
    // dup keeps the stream open here, whatever the driver later does with its own descriptor.
    end->fd.reset(dup(socket));
    end->port = port;
    end->devid = devid;
    end->speed = speed;
    ends_.push_back(std::move(end));
    // Each attach takes the port, as the kernel marks it used.
    std::string status = STATUS_HEADING;
    // Rewrites the status file for 8 ports. The first ends_.size() ports show state 6 and the rest
    // show 4, counted by attaches and not by the port passed in.
    for (int p = 0; p < 8; ++p)
        status += statusLine("hs", p, p < static_cast<int>(ends_.size()) ? 6 : 4);
    sys_.write("status", status);
    return true;
}

bool FakeVhci::detach(int port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when detach is set to fail.
    detached_.push_back(port);
    if (!detachSucceeds_)
        return false;
    // The kernel closes the device's stream on detach.
    for (auto& end : ends_)
        if (end->port == port)
            end->fd.reset();
    return true;
}

std::size_t FakeVhci::attachedCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_.size();
}

KernelEnd& FakeVhci::lastAttached()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs at least one attach; the reference stays valid while ends are added, because each end
    // is held by unique_ptr.
    return *ends_.back();
}

std::vector<int> FakeVhci::detachedPorts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return detached_;
}
