#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Texts of the vhci_hcd sysfs files: the port status tables, the attach and
// detach lines and the file paths, in the layouts of kernels before and from
// 4.13. Reading and writing the files is SysfsVhciPorts's.

enum class VhciLayout {
    Old,  // one controller, one status file of port and status columns
    New,  // 4.13 on: a status file per controller, high- and super-speed hubs
};

VhciLayout vhciLayoutForKernel(int kernelMajor, int kernelMinor);

enum class VhciHub { None, High, Super };

// Port status values of the kernel.
constexpr int kVhciPortFree = 4;
constexpr int kVhciPortNotAddressed = 5;
constexpr int kVhciPortUsed = 6;

// Only the start of a status file is examined.
constexpr size_t kVhciStatusReadLimit = 2048;

struct VhciPortStatus {
    VhciHub hub = VhciHub::None;  // None in the old layout
    int port = 0;
    int status = 0;
};

// The port lines of a status file: the first line (the heading) is skipped,
// and so is any line whose fields are not as the layout has them. Numbers
// are decimal with leading zeros.
std::vector<VhciPortStatus> parseVhciStatus(std::string_view text, VhciLayout layout);

// The first free port for a device of that kernel speed: on the new layout
// a super-speed hub port for speed 5, a high-speed hub port for any other.
std::optional<int> findFreeVhciPort(const std::vector<VhciPortStatus>& ports, unsigned kernelSpeed,
                                    VhciLayout layout);

// Status file of controller `index`. The old layout has one file only: an
// index above 0 gives the empty text.
std::string vhciStatusPath(VhciLayout layout, unsigned index);
std::string vhciAttachPath(VhciLayout layout);
std::string vhciDetachPath(VhciLayout layout);

// "port socket devid speed", no line end; the port as the kernel's byte.
std::string vhciAttachLine(int port, int socket, uint32_t devid, unsigned kernelSpeed);
// "port", no line end.
std::string vhciDetachLine(int port);
