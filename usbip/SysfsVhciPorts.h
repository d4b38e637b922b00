#pragma once

#include "usbip/VhciPorts.h"

#include <string>

// The vhci_hcd ports through the controller's sysfs files. Until the kernel
// version is set, the files of the layout before 4.13 are used.
class SysfsVhciPorts : public VhciPorts {
public:
    // `sysRoot_` goes in front of every /sys path; tests point it at a
    // directory of their own.
    explicit SysfsVhciPorts(std::string sysRoot = {});

    void setKernelVersion(int major, int minor) override;
    int usbip_vhci_get_free_port(unsigned speed) override;
    bool usbip_vhci_attach_device(int port, int socket, uint32_t devid, unsigned speed) override;
    bool usbip_vhci_detach_device(int port) override;
    std::vector<VhciPortStatus> status() override;

private:
    enum class StatusRead {
        Text,
        NoSuchFile,  // the layout has no file of that index
        OpenFailed,
        NothingRead,
    };
    // Up to kVhciStatusReadLimit bytes of controller `index`'s status
    // file; `err` is the error number of a failure.
    StatusRead readStatus(unsigned index, std::string& text, int& err) const;
    std::string sysPath(const std::string& path) const { return sysRoot_ + path; }

    const std::string sysRoot_;
    // Set at the driver's start, before its threads run.
    VhciLayout layout_ = VhciLayout::Old;
};
