/*
 * Builds a throwaway tree under /tmp with the vhci controller's sysfs files and the usbcore snoop
 * parameter, so code reading those paths can run without the kernel; the tree is removed with the
 * object.
 */
#include "SysFixture.h"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

std::string statusLine(const char* hub, int port, int status)
{
    char line[80];
    // Fixed-width fields: hub "hs", port 3, status 4 gives "hs  0003 004 000 00000000 000000 0-0"
    // followed by a newline.
    std::snprintf(line, sizeof line, "%s  %04d %03d 000 00000000 000000 0-0\n", hub, port, status);
    return line;
}

SysFixture::SysFixture()
{
    char pattern[] = "/tmp/qzcl-sys-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("no private directory for the vhci files");
    root_ = pattern;
    fs::create_directories(vhci());
    fs::create_directories(root_ + "/sys/module/usbcore/parameters");
    std::string status = STATUS_HEADING;
    // Ports 0 to 7 are high-speed and 8 to 15 super-speed, each written with status 4, which the
    // header calls free.
    for (int p = 0; p < 8; ++p)
        status += statusLine("hs", p, 4);
    for (int p = 8; p < 16; ++p)
        status += statusLine("ss", p, 4);
    write("status", status);
    write("attach", "");
    write("detach", "");
    std::ofstream(root_ + "/sys/module/usbcore/parameters/usbfs_snoop") << "N\n";
}

SysFixture::~SysFixture()
{
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void SysFixture::write(const std::string& name, const std::string& text)
{
    std::ofstream(vhci() + "/" + name) << text;
}

std::string SysFixture::read(const std::string& path) const
{
    std::ifstream in(root_ + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
