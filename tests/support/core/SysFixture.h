#pragma once

#include <string>

// Status files as a 6.1 kernel writes them.
inline constexpr const char* STATUS_HEADING = "hub port sta spd dev      sockfd local_busid\n";
std::string statusLine(const char* hub, int port, int status);

// A private directory with the vhci_hcd files of a 6.1 kernel: eight
// high-speed and eight super-speed ports, all free. Removed with the object.
class SysFixture {
public:
    SysFixture();
    ~SysFixture();
    SysFixture(const SysFixture&) = delete;
    SysFixture& operator=(const SysFixture&) = delete;

    std::string vhci() const { return root_ + "/sys/devices/platform/vhci_hcd.0"; }
    // Replaces one file of the controller.
    void write(const std::string& name, const std::string& text);
    // A file below the root, whole; "" when it cannot be read.
    std::string read(const std::string& path) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};
