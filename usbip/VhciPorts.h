#pragma once

#include "usbip/VhciSysfs.h"

#include <cstdint>
#include <vector>

// The ports of the kernel's virtual host controller vhci_hcd, as the Linux
// client driver uses them: find a free one, attach a device's socket to it,
// detach it again. The driver calls these on its transmit thread only.
class VhciPorts {
public:
    virtual ~VhciPorts() = default;

    // The running kernel's version, known at the driver's start; it decides
    // the controller's file layout.
    virtual void setKernelVersion(int major, int minor) = 0;

    // The first free port for a device of that kernel speed, or -1 when
    // none can be had (the reason is logged).
    virtual int usbip_vhci_get_free_port(unsigned speed) = 0;
    // Hands the socket to the kernel on that port. The socket stays the
    // caller's; the kernel holds its own reference after a true return.
    virtual bool usbip_vhci_attach_device(int port, int socket, uint32_t devid, unsigned speed) = 0;
    virtual bool usbip_vhci_detach_device(int port) = 0;

    // The port lines of the controllers in file and line order, up to the
    // first status file that cannot be read; nothing is logged.
    virtual std::vector<VhciPortStatus> status() = 0;
};
