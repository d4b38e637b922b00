/*
 * Reads and writes the vhci_hcd sysfs files, choosing file names by the layout set from the kernel
 * version. readStatus pulls one controller's status text, which get_free_port and status walk
 * controller by controller from index 0. Attach and detach each write one line to the layout's
 * attach or detach file. Every path is prefixed with sysRoot_, and failures are logged here, with
 * -1 or false going back to the caller.
 */
#include "usbip/SysfsVhciPorts.h"

#include "core/UniqueFd.h"
#include "usbip/SysFile.h"

#include <wx/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// Status files past this index are not looked for.
constexpr unsigned kMaxControllers = 256;

}  // namespace

SysfsVhciPorts::SysfsVhciPorts(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

void SysfsVhciPorts::setKernelVersion(int major, int minor)
{
    layout_ = vhciLayoutForKernel(major, minor);
}

SysfsVhciPorts::StatusRead SysfsVhciPorts::readStatus(unsigned index, std::string& text, int& err) const
{
    const std::string path = vhciStatusPath(layout_, index);
    if (path.empty())
        return StatusRead::NoSuchFile;
    UniqueFd fd(open(sysPath(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return StatusRead::OpenFailed;
    }
    char buffer[kVhciStatusReadLimit];
    size_t got = 0;
    // Reads until the buffer is full or read returns 0 or an error, retrying on EINTR; text past
    // kVhciStatusReadLimit bytes is cut off.
    while (got < sizeof buffer) {
        ssize_t n = read(fd.get(), buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Only an empty read is a failure; a partial read that then fails is still returned as text.
    if (got == 0) {
        err = errno;
        return StatusRead::NothingRead;
    }
    text.assign(buffer, got);
    return StatusRead::Text;
}

int SysfsVhciPorts::usbip_vhci_get_free_port(unsigned speed)
{
    const VhciLayout kind = layout_;
    // kMaxControllers bounds the walk in case every file exists and is full.
    for (unsigned index = 0; index < kMaxControllers; ++index) {
        std::string text;
        int err = 0;
        switch (readStatus(index, text, err)) {
        case StatusRead::NoSuchFile:
            // The old layout has one file; a full one has no free port.
            return -1;
        // In the newer layout, ENOENT means the walk ran past the last controller without finding
        // a free port of this speed, hence the message.
        case StatusRead::OpenFailed:
            if (kind == VhciLayout::Old)
                wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                           static_cast<unsigned long>(err));
            else if (err == ENOENT)
                wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
            else
                wxLogMessage("Error %lu reading vhci_hcd status", static_cast<unsigned long>(err));
            return -1;
        case StatusRead::NothingRead:
            wxLogError(kind == VhciLayout::Old ? "Error %lu reading free virtual port"
                                               : "Error %lu determining free virtual port",
                       static_cast<unsigned long>(err));
            return -1;
        case StatusRead::Text:
            break;
        }
        std::optional<int> port = findFreeVhciPort(parseVhciStatus(text, kind), speed, kind);
        if (port)
            return *port;
        // The old layout keeps every port in one file, so a failed search there ends the walk.
        if (kind == VhciLayout::Old)
            return -1;
    }
    return -1;
}

bool SysfsVhciPorts::usbip_vhci_attach_device(int port, int socket, uint32_t devid, unsigned speed)
{
    int err = 0;
    std::string path = sysPath(vhciAttachPath(layout_));
    if (writeSysFile(path, vhciAttachLine(port, socket, devid, speed), err))
        return true;
    // The log's wording is chosen by a separate access(W_OK) check on the path; the number printed
    // is writeSysFile's.
    wxLogError(access(path.c_str(), W_OK) != 0
                   ? "Open error %lu while attaching device to the virtual host controller"
                   : "Write error %lu while attaching device to the virtual host controller",
               static_cast<unsigned long>(err));
    return false;
}

bool SysfsVhciPorts::usbip_vhci_detach_device(int port)
{
    int err = 0;
    std::string path = sysPath(vhciDetachPath(layout_));
    if (writeSysFile(path, vhciDetachLine(port), err))
        return true;
    wxLogError(access(path.c_str(), W_OK) != 0 ? "Open error %lu when detaching device from virtual host controller"
                                               : "Write error %lu when detaching device from virtual host controller",
               static_cast<unsigned long>(err));
    return false;
}

std::vector<VhciPortStatus> SysfsVhciPorts::status()
{
    std::vector<VhciPortStatus> ports;
    for (unsigned index = 0; index < kMaxControllers; ++index) {
        std::string text;
        int err = 0;
        // Stops at the first index that yields no text, so ports of controllers past that index
        // are not listed.
        if (readStatus(index, text, err) != StatusRead::Text)
            break;
        const std::vector<VhciPortStatus> more = parseVhciStatus(text, layout_);
        ports.insert(ports.end(), more.begin(), more.end());
    }
    return ports;
}
