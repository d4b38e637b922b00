// The vhci_hcd ports through the controller's files, in a private directory
// laid out as either kernel layout has them.
#include "LogCapture.h"
#include "SysFixture.h"

#include "usbip/SysfsVhciPorts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// The test chooses between this directory and NEW_DIR through setKernelVersion: 4.12 reads this
// one and 6.1 the newer one.
constexpr const char* OLD_DIR = "/sys/devices/platform/vhci_hcd";
constexpr const char* NEW_DIR = "/sys/devices/platform/vhci_hcd.0";
// The exact text logged when the new layout has no free port of the asked speed, and in some
// failure cases.
constexpr const char* NO_MORE_PORTS = "There are no more free vhci_hcd ports, this device cant be attached!";

// A file below the fixture's root, its directories made as needed.
void put(const SysFixture& sys, const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(sys.root() + path).parent_path());
    // Truncates any existing file, so a later put replaces a status file as a whole.
    std::ofstream(sys.root() + path) << text;
}

// The controller of a kernel before 4.13, next to the fixture's newer one.
void addOldController(const SysFixture& sys, const std::string& status)
{
    // attach and detach start empty, so what the ports object writes to them can be read back
    // unchanged.
    put(sys, std::string(OLD_DIR) + "/status", status);
    put(sys, std::string(OLD_DIR) + "/attach", "");
    put(sys, std::string(OLD_DIR) + "/detach", "");
}

SysfsVhciPorts portsOf(const SysFixture& sys, int major, int minor)
{
    // The kernel version decides which layout the object reads and writes, so it is set before any
    // query.
    SysfsVhciPorts ports(sys.root());
    ports.setKernelVersion(major, minor);
    return ports;
}

}  // namespace

TEST(SysfsVhciPorts, FreePortFollowsTheStatusFilesOfEveryController)
{
    SysFixture sys;
    SysfsVhciPorts ports = portsOf(sys, 6, 1);
    std::string used = STATUS_HEADING;
    // Ports 0 to 7 on the "hs" hub have status 6, which these tests treat as used, and port 8 on
    // "ss" has status 4, which they treat as free.
    for (int p = 0; p < 8; ++p)
        used += statusLine("hs", p, 6);
    used += statusLine("ss", 8, 4);
    sys.write("status", used);
    {
        LogCapture log;
        // Speed 3 looks only at hs lines, and all of them are used, so there is no port and the
        // no-more-ports error is logged; speed 5 then finds ss port 8.
        EXPECT_EQ(ports.usbip_vhci_get_free_port(3), -1);
        EXPECT_TRUE(log.contains(NO_MORE_PORTS));
    }
    EXPECT_EQ(ports.usbip_vhci_get_free_port(5), 8);
    // A second controller's status.1 adds a free hs port 9, which speed 3 now finds, so every
    // status.N file is scanned.
    sys.write("status.1", std::string(STATUS_HEADING) + statusLine("hs", 8, 6) + statusLine("hs", 9, 4));
    EXPECT_EQ(ports.usbip_vhci_get_free_port(3), 9);

    // Both controllers, in order.
    const std::vector<VhciPortStatus> status = ports.status();
    // Nine lines come from status and two from status.1, in file order, so index 8 is the ss port
    // and index 10 is port 9.
    ASSERT_EQ(status.size(), 11u);
    EXPECT_EQ(status[0].hub, VhciHub::High);
    EXPECT_EQ(status[0].status, kVhciPortUsed);
    EXPECT_EQ(status[8].hub, VhciHub::Super);
    EXPECT_EQ(status[10].port, 9);
    EXPECT_EQ(status[10].status, kVhciPortFree);
}

TEST(SysfsVhciPorts, KernelsBefore4_13UseTheOneOldStatusFile)
{
    SysFixture sys;  // its newer controller has every port free
    addOldController(sys, "prt sta spd dev socket local_busid\n000 006 000 00000000 000000 0-0\n"
                          "001 004 000 00000000 000000 0-0\n");
    // 4.12 selects the old layout, where only OLD_DIR/status is read and the fixture's free ports
    // do not count.
    SysfsVhciPorts ports = portsOf(sys, 4, 12);
    // Port 0 has status 006 and port 1 has 004, so port 1 is free for both speeds.
    EXPECT_EQ(ports.usbip_vhci_get_free_port(3), 1);
    EXPECT_EQ(ports.usbip_vhci_get_free_port(5), 1);  // one hub for every speed
    const std::vector<VhciPortStatus> status = ports.status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].hub, VhciHub::None);
    EXPECT_EQ(status[1].port, 1);

    // With 006 and 005 neither port is free, because only 004 counts as free here.
    put(sys, std::string(OLD_DIR) + "/status", "prt sta\n000 006\n001 005\n");
    LogCapture log;
    EXPECT_EQ(ports.usbip_vhci_get_free_port(3), -1);
    EXPECT_TRUE(log.records().empty());  // a full controller is no error
}

TEST(SysfsVhciPorts, UnreadableStatusGivesNoPortAndSaysWhy)
{
    struct Case {
        const char* what;
        int major;
        int minor;
        std::function<void(const SysFixture&)> breakFiles;
        wxLogLevel level;
        std::string text;
    } cases[] = {
        {"new layout without a status file", 6, 1, [](const SysFixture& s) { fs::remove(s.vhci() + "/status"); },
         wxLOG_Error, NO_MORE_PORTS},
        {"new layout, controller directory is a file", 6, 1,
         [](const SysFixture& s) {
             // Replacing the controller directory with a plain file makes opening status below it
             // fail with ENOTDIR, error 20.
             fs::remove_all(s.vhci());
             put(s, NEW_DIR, "");
         },
         wxLOG_Message, "Error 20 reading vhci_hcd status"},
        {"new layout, status that reads nothing", 6, 1,
         [](const SysFixture& s) {
             // A directory named status can be opened, but reading it fails with EISDIR, error 21.
             fs::remove(s.vhci() + "/status");
             fs::create_directory(s.vhci() + "/status");
         },
         wxLOG_Error, "Error 21 determining free virtual port"},
        {"old layout without its controller", 4, 12, [](const SysFixture&) {}, wxLOG_Error,
         "Error 2 reading vhci_hcd status, is the vhci_hcd driver loaded?"},
        {"old layout, status that reads nothing", 4, 12,
         [](const SysFixture& s) { fs::create_directories(s.root() + OLD_DIR + "/status"); }, wxLOG_Error,
         "Error 21 reading free virtual port"},
    };
    // Every case must give port -1, exactly one log record with the given level and text, and an
    // empty status().
    for (const Case& c : cases) {
        SysFixture sys;
        // The old-layout case without a controller needs no change, since the fixture creates no
        // OLD_DIR; opening its status fails with error 2.
        c.breakFiles(sys);
        SysfsVhciPorts ports = portsOf(sys, c.major, c.minor);
        LogCapture log;
        EXPECT_EQ(ports.usbip_vhci_get_free_port(3), -1) << c.what;
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].level, c.level) << c.what;
        EXPECT_EQ(records[0].text, c.text) << c.what;
        EXPECT_TRUE(ports.status().empty()) << c.what;
    }
}

TEST(SysfsVhciPorts, MalformedStatusIsNoPortNotACrash)
{
    std::string noise(4096, '\0');
    // A fixed byte pattern of arbitrary values, the same on every run, so a failure can be
    // reproduced.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>(i * 37 + 11);
    const std::string heading = STATUS_HEADING;
    struct Case {
        const char* what;
        int major;
        int minor;
        std::string text;
        int port;
        bool logsNoMorePorts;
    } cases[] = {
        {"binary noise, new layout", 6, 1, noise, -1, true},
        {"binary noise, old layout", 4, 12, noise, -1, false},
        {"numbers too long or signed", 6, 1, heading + "hs 99999999999 004\nhs -1 004\nhs 0002 -04\n", -1, true},
        {"no line end after the heading", 6, 1, "hub port sta spd", -1, true},
        {"a free port after lines of noise", 6, 1, heading + noise.substr(0, 300) + "\nhs 0003 004\n", 3, false},
        {"a free port past the first 2048 bytes", 6, 1, heading + std::string(2100, ' ') + "\nhs 0003 004\n", -1,
         true},
    };
    for (const Case& c : cases) {
        SysFixture sys;
        sys.write("status", c.text);
        // Old-layout cases also need the text in OLD_DIR/status, because that is the only file
        // read there.
        if (c.major == 4)
            addOldController(sys, c.text);
        SysfsVhciPorts ports = portsOf(sys, c.major, c.minor);
        LogCapture log;
        // Only the "free port after noise" case finds port 3; placing the same kind of line beyond
        // 2100 bytes of padding gives -1, so text past the first 2048 bytes is not seen.
        EXPECT_EQ(ports.usbip_vhci_get_free_port(3), c.port) << c.what;
        // The no-more-ports text appears for new-layout failures but not for the old layout's
        // noise, matching the old layout's silence when full.
        EXPECT_EQ(log.contains(NO_MORE_PORTS), c.logsNoMorePorts) << c.what;
        // The result is ignored: status() only has to return on the same malformed input.
        ports.status();
    }
}

TEST(SysfsVhciPorts, AttachAndDetachWriteTheirLinesToTheLayoutsFiles)
{
    // Each layout is tried in turn: addOldController gives the old layout its files, and the new
    // layout's files come from the fixture.
    for (auto [major, minor, dir] : {std::tuple<int, int, const char*>{6, 1, NEW_DIR}, {4, 12, OLD_DIR}}) {
        SysFixture sys;
        addOldController(sys, "prt sta\n");
        SysfsVhciPorts ports = portsOf(sys, major, minor);
        EXPECT_TRUE(ports.usbip_vhci_attach_device(3, 17, 4, 3)) << dir;
        // The attach line is the four arguments separated by single spaces with no line end;
        // detach writes just the port.
        EXPECT_EQ(sys.read(std::string(dir) + "/attach"), "3 17 4 3");
        EXPECT_TRUE(ports.usbip_vhci_detach_device(12)) << dir;
        EXPECT_EQ(sys.read(std::string(dir) + "/detach"), "12");
    }
}

TEST(SysfsVhciPorts, FailedAttachAndDetachNameTheStepThatFailed)
{
    struct Case {
        const char* what;
        std::optional<std::string> fileTarget;  // none: no file; else a link to it
        std::string attachText;
        std::string detachText;
    } cases[] = {
        {"no files", std::nullopt, "Open error 2 while attaching device to the virtual host controller",
         "Open error 2 when detaching device from virtual host controller"},
        {"files that take no bytes", std::string("/dev/full"),
         "Write error 28 while attaching device to the virtual host controller",
         "Write error 28 when detaching device from virtual host controller"},
    };
    for (const Case& c : cases) {
        SysFixture sys;
        // Both files are removed and, when a target is given, recreated as symlinks to it, so the
        // opening step or the writing step fails.
        for (const char* name : {"/attach", "/detach"}) {
            fs::remove(sys.vhci() + name);
            if (c.fileTarget)
                fs::create_symlink(*c.fileTarget, sys.vhci() + name);
        }
        // Writes to /dev/full fail with ENOSPC, error 28, so opening succeeds and the write step
        // is named instead.
        SysfsVhciPorts ports = portsOf(sys, 6, 1);
        LogCapture log;
        EXPECT_FALSE(ports.usbip_vhci_attach_device(3, 17, 4, 3)) << c.what;
        EXPECT_FALSE(ports.usbip_vhci_detach_device(12)) << c.what;
        // Both failures are logged, attach before detach, and nothing else.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{c.attachText, c.detachText})) << c.what;
    }
}
