/*
 * Tests the Linux attach path. A bind acknowledgement is parsed into address, status, speed code,
 * descriptor area and device name. decideBind turns the speed code and the running kernel's
 * version into an attach-or-refuse decision with a kernel speed. The vhci_hcd sysfs helpers parse
 * port status text, pick a free port for a speed, and build the status, attach and detach paths
 * and lines. The status tests build their text with statusFile, so each case states only the rows
 * that differ from a free port.
 */
#include "link/MessageTypes.h"
#include "usbip/BindMessage.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/VhciSysfs.h"
#include "UsbipBytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds a bind acknowledgement whose fixed part is totalSize bytes, followed by nameBytes.
// allocMessage is given a size without the header, so subtracting MessageHeader::kSize makes the
// message end right after the name. Only the edge bytes of each area are set, which is enough to
// show that the parser takes descriptors from offset 38 through 65590.
MessagePtr bindMessage(size_t totalSize, uint8_t speedCode, const std::string& nameBytes = "")
{
    MessagePtr m = allocMessage(MSG_BIND_ACK, static_cast<uint32_t>(totalSize + nameBytes.size() - MessageHeader::kSize));
    m->setAddress(0x00020003);
    uint8_t* b = m->bytes();
    b[33] = 1;  // status 1
    b[37] = speedCode;
    b[38] = 18;                  // first byte of the device descriptor
    b[56] = 9;                   // first byte of the configuration area
    b[65590] = 0xee;             // last byte of the configuration area
    std::copy(nameBytes.begin(), nameBytes.end(), b + totalSize);
    return m;
}

}  // namespace

TEST(BindMessage, ShortMessagesAreRefusedAndTheRecordIsTakenFromItsPlaces)
{
    // Neither size leaves room for a name byte. The second ends just after the last configuration
    // byte, so even a complete fixed part is refused until at least the name's terminating zero
    // follows it.
    EXPECT_FALSE(parseBindMessage(*allocMessage(MSG_BIND_ACK, 65000 - 33)));
    EXPECT_FALSE(parseBindMessage(*allocMessage(MSG_BIND_ACK, 65591 - 33)));

    struct Case {
        const char* name;
        std::string tail;  // bytes after the first 65,591
        std::string deviceName;
    };
    // The name is read up to its first zero byte, so "junk" is dropped. With no zero byte, as with
    // "Scanner", it runs to the end of the message.
    const Case cases[] = {
        {"the smallest: one zero byte of name", std::string(1, '\0'), ""},
        {"name with its zero byte", std::string("Web Camera\0junk", 15), "Web Camera"},
        {"name running to the end", "Scanner", "Scanner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr m = bindMessage(kBindDeviceNameAt, kBindSpeedHigh, c.tail);
        ASSERT_GE(m->size(), kBindMessageMinSize);
        const auto r = parseBindMessage(*m);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->address, 0x00020003u);
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->speedCode, kBindSpeedHigh);
        // descriptors holds the device descriptor and then the configuration area. Index
        // kDeviceDescriptorSize is therefore the byte written at offset 56, and back() is the byte
        // at 65590.
        ASSERT_EQ(r->descriptors.size(), kDeviceDescriptorsSize);
        EXPECT_EQ(r->descriptors.front(), 18);
        EXPECT_EQ(r->descriptors[kDeviceDescriptorSize], 9);
        EXPECT_EQ(r->descriptors.back(), 0xee);
        EXPECT_EQ(r->deviceName, c.deviceName);
    }
}

TEST(BindMessage, KernelDecidesWhetherASuperSpeedDeviceCanBeAttached)
{
    struct Case {
        int major;
        int minor;
        uint8_t code;
        BindAction action;
        unsigned speed;
    };
    // Only the super-speed code is refused, and only on kernels before 4.13. The version is
    // compared by major first, so 3.16 counts as older than 4.13 and 6.1 as newer. The unknown
    // code 7 attaches even on 4.12 and is given the super-speed kernel value.
    const Case cases[] = {
        {5, 4, kBindSpeedHigh, BindAction::Attach, kKernelSpeedHigh},
        {4, 12, kBindSpeedSuper, BindAction::RefuseSuperSpeed, kKernelSpeedSuper},
        {4, 13, kBindSpeedSuper, BindAction::Attach, kKernelSpeedSuper},
        {3, 16, kBindSpeedSuper, BindAction::RefuseSuperSpeed, kKernelSpeedSuper},
        {6, 1, kBindSpeedSuper, BindAction::Attach, kKernelSpeedSuper},
        {4, 12, kBindSpeedLow, BindAction::Attach, kKernelSpeedLow},
        {4, 12, kBindSpeedFull, BindAction::Attach, kKernelSpeedFull},
        {4, 12, 7, BindAction::Attach, kKernelSpeedSuper},  // only code 3 is refused
        {6, 1, 7, BindAction::Attach, kKernelSpeedSuper},
    };
    for (const Case& c : cases) {
        const BindDecision d = decideBind(c.major, c.minor, c.code);
        EXPECT_EQ(d.action, c.action) << c.major << "." << c.minor << " code " << int(c.code);
        EXPECT_EQ(d.kernelSpeed, c.speed) << c.major << "." << c.minor << " code " << int(c.code);
    }
}

namespace {

// Heading of the newer status file. The parser treats the first line as a heading whatever it
// holds, so a table without one loses its first row.
const char* const HEADING_NEW = "hub port sta spd dev      sockfd local_busid\n";

// A status file of Debian's 6.1 kernel: 15 high-speed ports, then 15
// super-speed ports, each free unless listed.
std::string statusFile(int firstPort, const std::vector<std::pair<int, std::string>>& used = {})
{
    std::string text = HEADING_NEW;
    // Each generated row is 37 bytes with status 004, free. A row listed in used replaces it
    // whole, so a test row must carry its own newline.
    for (int i = 0; i < 30; ++i) {
        const int port = firstPort + i;
        std::string row;
        for (const auto& u : used)
            if (u.first == port)
                row = u.second;
        if (row.empty()) {
            char line[64];
            std::snprintf(line, sizeof line, "%s  %04d 004 000 00000000 000000 0-0\n", i < 15 ? "hs" : "ss", port);
            row = line;
        }
        text += row;
    }
    return text;
}

}  // namespace

TEST(VhciSysfs, StatusOfTheNewLayoutReadsHubPortAndStatus)
{
    // Port 1 has status 006, read as used, and port 16 has status 005, read as not addressed.
    // Every other row keeps 004, free.
    const std::string text = statusFile(0, {{1, "hs  0001 006 003 00040004 000005 1-1\n"},
                                            {16, "ss  0016 005 005 00000000 000007 0-0\n"}});
    const std::vector<VhciPortStatus> ports = parseVhciStatus(text, VhciLayout::New);
    ASSERT_EQ(ports.size(), 30u);
    EXPECT_EQ(ports[0].hub, VhciHub::High);
    EXPECT_EQ(ports[0].port, 0);
    EXPECT_EQ(ports[0].status, kVhciPortFree);
    EXPECT_EQ(ports[1].status, kVhciPortUsed);
    EXPECT_EQ(ports[14].hub, VhciHub::High);
    EXPECT_EQ(ports[15].hub, VhciHub::Super);
    EXPECT_EQ(ports[15].port, 15);
    EXPECT_EQ(ports[16].status, kVhciPortNotAddressed);
    EXPECT_EQ(ports[29].port, 29);
}

TEST(VhciSysfs, FreePortByHubAndSpeed)
{
    std::vector<std::pair<int, std::string>> allHighUsed;
    for (int p = 0; p < 15; ++p) {
        char line[64];
        std::snprintf(line, sizeof line, "hs  %04d 006 003 00040004 000005 1-1\n", p);
        allHighUsed.push_back({p, line});
    }

    struct Case {
        const char* name;
        std::string text;
        VhciLayout layout;
        unsigned speed;
        std::optional<int> port;
    };
    // In the new layout, speed 5 is served only from ss rows, while speeds 1 and 3 come from hs
    // rows. The old layout has no hub column and returns its first free port for any speed. Only
    // status 004 counts as free.
    const Case cases[] = {
        {"high speed takes the first hs port", statusFile(0), VhciLayout::New, 3, 0},
        {"super speed takes the first ss port", statusFile(0), VhciLayout::New, 5, 15},
        {"full and low speed use hs ports", statusFile(0, {{0, "hs  0000 006 002 00010002 000003 1-1\n"}}),
         VhciLayout::New, 1, 1},
        {"every hs port used: none for high speed", statusFile(0, allHighUsed), VhciLayout::New, 3, std::nullopt},
        {"every hs port used: ss still free for super speed", statusFile(0, allHighUsed), VhciLayout::New, 5, 15},
        {"the second controller's ports", statusFile(30), VhciLayout::New, 3, 30},
        {"status 5 is not free", "hub\nhs  0000 005 000 00000000 000000 0-0\nhs  0001 004\n", VhciLayout::New, 3, 1},
        {"the heading is never a port", "hs  0000 004 000 00000000 000000 0-0\n", VhciLayout::New, 3, std::nullopt},
        {"no heading line end: nothing", "hs  0000 004", VhciLayout::New, 3, std::nullopt},
        {"broken lines are skipped",
         "hub port sta\n\nhs 00x1 004\nxs  0002 004\nhs  0003\nhs  -004 004\nhs  0005 004\n",
         VhciLayout::New, 3, 5},
        {"a last line without its end", "hub port sta\nhs  0007 004", VhciLayout::New, 3, 7},
        {"old layout: port 2 free",
         "prt sta spd bus dev socket local_busid\n"
         "000 006 003 001 00010002 000003 1-1\n001 006 002 001 00010003 000004 1-2\n"
         "002 004 000 000 00000000 000000 0-0\n003 004 000 000 00000000 000000 0-0\n",
         VhciLayout::Old, 3, 2},
        {"old layout ignores the speed",
         "prt sta\n000 006\n001 004\n", VhciLayout::Old, 5, 1},
        {"old layout with no free port", "prt sta\n000 006\n001 005\n", VhciLayout::Old, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Broken rows are skipped rather than ending the parse, so port 5 is still found. These
        // include a single space before the port, a non-digit, an unknown hub, a missing status
        // and a negative port. A last row without a newline is still read.
        EXPECT_EQ(findFreeVhciPort(parseVhciStatus(c.text, c.layout), c.speed, c.layout), c.port);
    }
}

TEST(VhciSysfs, OnlyTheFirst2048BytesAreExamined)
{
    std::string text = HEADING_NEW;
    int port = 0;
    // Used rows of 37 bytes are added while a whole one still fits, so the free row appended later
    // crosses the limit. With 2048 bytes, the 45-byte heading and 54 rows end at 2043, leaving
    // only 5 bytes of the free row inside.
    while (text.size() + 37 <= kVhciStatusReadLimit) {
        char line[64];
        std::snprintf(line, sizeof line, "hs  %04d 006 000 00000000 000000 0-0\n", port++);
        text += line;
    }
    const std::string lastRow = "hs  9999 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(findFreeVhciPort(parseVhciStatus(text + lastRow, VhciLayout::New), 3, VhciLayout::New),
              std::nullopt);
    // Cutting the text after the first row end at or past offset 200 puts the same free row well
    // inside the limit, and it is found. The outcome depends on byte position, not on row count.
    EXPECT_EQ(findFreeVhciPort(parseVhciStatus(text.substr(0, text.find('\n', 200) + 1) + lastRow, VhciLayout::New), 3, VhciLayout::New),
              9999);
}

TEST(VhciSysfs, PathsAndLinesOfBothLayouts)
{
    EXPECT_EQ(vhciLayoutForKernel(4, 12), VhciLayout::Old);
    EXPECT_EQ(vhciLayoutForKernel(3, 99), VhciLayout::Old);
    EXPECT_EQ(vhciLayoutForKernel(4, 13), VhciLayout::New);
    EXPECT_EQ(vhciLayoutForKernel(5, 0), VhciLayout::New);

    // The old layout has one status file, so any controller index but 0 gives an empty path. The
    // new layout names controller n "status.n". Attach and detach lines are the arguments in
    // order, joined by single spaces, with no newline.
    const std::pair<std::string, std::string> cases[] = {
        {vhciStatusPath(VhciLayout::Old, 0), "/sys/devices/platform/vhci_hcd/status"},
        {vhciStatusPath(VhciLayout::Old, 1), ""},
        {vhciStatusPath(VhciLayout::New, 0), "/sys/devices/platform/vhci_hcd.0/status"},
        {vhciStatusPath(VhciLayout::New, 1), "/sys/devices/platform/vhci_hcd.0/status.1"},
        {vhciStatusPath(VhciLayout::New, 7), "/sys/devices/platform/vhci_hcd.0/status.7"},
        {vhciAttachPath(VhciLayout::Old), "/sys/devices/platform/vhci_hcd/attach"},
        {vhciAttachPath(VhciLayout::New), "/sys/devices/platform/vhci_hcd.0/attach"},
        {vhciDetachPath(VhciLayout::Old), "/sys/devices/platform/vhci_hcd/detach"},
        {vhciDetachPath(VhciLayout::New), "/sys/devices/platform/vhci_hcd.0/detach"},
        {vhciAttachLine(3, 17, 4, 3), "3 17 4 3"},
        {vhciAttachLine(29, 1023, 254, 5), "29 1023 254 5"},
        {vhciDetachLine(12), "12"},
        {vhciDetachLine(0), "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first, c.second);
}
