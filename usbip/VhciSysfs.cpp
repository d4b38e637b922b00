/*
 * Turns the vhci_hcd status text into port entries, picks a free port for a device speed, and
 * builds the sysfs paths and text lines for attach and detach. The layout, got once from the
 * kernel version, must be passed to every other call, since it decides the directory suffix,
 * whether each status line starts with a hub field, and whether extra status files exist.
 */
#include "usbip/VhciSysfs.h"

#include "usbip/BindMessage.h"

#include <cstdio>

namespace {

constexpr const char* kPlatformDir = "/sys/devices/platform/vhci_hcd";

// Skips spaces and tabs, takes the following run, and consumes the line up to its end. For "  hs
// 0004", the field is "hs" and the line left is " 0004". An empty field means the line ran out.
std::string_view nextField(std::string_view& line)
{
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    size_t end = start;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t')
        ++end;
    std::string_view field = line.substr(start, end - start);
    line.remove_prefix(end);
    return field;
}

// Only plain digits are taken, with no sign; leading zeros are kept out of the value, so "0004"
// gives 4.
std::optional<int> decimal(std::string_view field)
{
    // Nine digits keep the value inside an int.
    if (field.empty() || field.size() > 9)
        return std::nullopt;
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string layoutSuffix(VhciLayout layout)
{
    return layout == VhciLayout::New ? ".0" : "";
}

}  // namespace

VhciLayout vhciLayoutForKernel(int kernelMajor, int kernelMinor)
{
    // For example, 4.12 gives Old, while 4.13 and 5.0 give New.
    return (kernelMajor > 4 || (kernelMajor == 4 && kernelMinor > 12)) ? VhciLayout::New : VhciLayout::Old;
}

std::vector<VhciPortStatus> parseVhciStatus(std::string_view text, VhciLayout layout)
{
    std::vector<VhciPortStatus> ports;
    // Text past the read limit is ignored, and text with no newline at all yields no ports,
    // because its only line is taken as the heading.
    text = text.substr(0, kVhciStatusReadLimit);
    const size_t headingEnd = text.find('\n');
    if (headingEnd == std::string_view::npos)
        return ports;
    text.remove_prefix(headingEnd + 1);
    while (!text.empty()) {
        const size_t lineEnd = text.find('\n');
        std::string_view line = text.substr(0, lineEnd);
        // A last line without a newline is still parsed, as the whole remaining text.
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);

        VhciPortStatus entry;
        // Lines whose hub is neither hs nor ss, or whose port or status is not a number, are
        // skipped; fields after the status are ignored.
        if (layout == VhciLayout::New) {
            const std::string_view hub = nextField(line);
            if (hub == "hs")
                entry.hub = VhciHub::High;
            else if (hub == "ss")
                entry.hub = VhciHub::Super;
            else
                continue;
        }
        const std::optional<int> port = decimal(nextField(line));
        const std::optional<int> status = decimal(nextField(line));
        if (!port || !status)
            continue;
        entry.port = *port;
        entry.status = *status;
        ports.push_back(entry);
    }
    return ports;
}

std::optional<int> findFreeVhciPort(const std::vector<VhciPortStatus>& ports, unsigned kernelSpeed,
                                    VhciLayout layout)
{
    // Any speed other than super maps to the high-speed hub.
    const VhciHub wanted = kernelSpeed == kKernelSpeedSuper ? VhciHub::Super : VhciHub::High;
    for (const VhciPortStatus& p : ports) {
        if (p.status != kVhciPortFree)
            continue;
        // The Old layout has no hub field, so the first free port in file order is taken whatever
        // the speed.
        if (layout == VhciLayout::Old || p.hub == wanted)
            return p.port;
    }
    return std::nullopt;
}

std::string vhciStatusPath(VhciLayout layout, unsigned index)
{
    const std::string base = std::string(kPlatformDir) + layoutSuffix(layout) + "/status";
    if (index == 0)
        return base;
    // The Old layout has only one status file, so any further index gets an empty path. Under New,
    // index 2 gives /sys/devices/platform/vhci_hcd.0/status.2.
    if (layout == VhciLayout::Old)
        return std::string();
    return base + "." + std::to_string(index);
}

std::string vhciAttachPath(VhciLayout layout)
{
    return std::string(kPlatformDir) + layoutSuffix(layout) + "/attach";
}

std::string vhciDetachPath(VhciLayout layout)
{
    return std::string(kPlatformDir) + layoutSuffix(layout) + "/detach";
}

std::string vhciAttachLine(int port, int socket, uint32_t devid, unsigned kernelSpeed)
{
    char line[64];
    // The port goes through uint8_t, so only its low byte is written. For port 3, socket 7, devid
    // 65538 and speed 3, the line is "3 7 65538 3", which fits easily in 64 bytes.
    std::snprintf(line, sizeof line, "%u %d %u %u", static_cast<unsigned>(static_cast<uint8_t>(port)), socket,
                  static_cast<unsigned>(devid), kernelSpeed);
    return line;
}

std::string vhciDetachLine(int port)
{
    return std::to_string(port);
}
