/*
 * Checks the text built from a connection mirror and auto-use settings: the keys AutoUseKeys makes
 * for rules, the device tree lines, the one-device and one-server info blocks, and the cut of long
 * host names. Helpers build a lab server on connection 2 and an ACME disk at address 5 whose
 * connection UUID is kMine. usedBy turns a device into one in use by a client bound through a
 * given UUID. World bundles a mirror, a FakeApplication holding the settings, and the qualifying
 * flags, and feeds events to the mirror in the order given.
 */
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "devices/AutoUseKeys.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceListText.h"

#include "FakeApplication.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// kMine is the disk's own connection UUID. A device bound through the same UUID is shown as in use
// by you; one bound through kOther is shown as in use by someone else.
const std::array<uint8_t, 16> kMine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<uint8_t, 16> kOther = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

ConnectionEvent lab(uint16_t id = 2)
{
    ConnectionEvent e;
    e.connectionId = id;
    // State 3 shows as "Logged in" in the server info lines.
    e.state = 3;
    e.serverName = "lab";
    e.serverSerial = "SER1";
    e.host = "192.168.1.9";
    e.port = 7575;
    return e;
}

DeviceEvent disk(uint16_t id = 2, uint32_t address = 5)
{
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    // State 1 is a free device; usedBy switches it to 3, which the texts show as in use.
    d.state = 1;
    d.product = "Disk";
    d.vendor = "ACME";
    d.idVendor = 0x0403;
    d.idProduct = 0x0001;
    d.connectionUUID = kMine;
    return d;
}

DeviceEvent usedBy(DeviceEvent d, const wxString& client, bool hide, const std::array<uint8_t, 16>& bound)
{
    d.state = 3;
    d.clientId = client;
    d.hideClientInfo = hide;
    d.boundConnectionUUID = bound;
    return d;
}

struct World {
    ConnectionMirror mirror;
    FakeApplication config;
    DeviceListText::Qualifying qualifying;

    // Reports the connection first, then each device in order; the tree lists the devices in
    // reverse, newest first.
    void add(const ConnectionEvent& c, std::vector<DeviceEvent> devices = {})
    {
        mirror.connectionChanged(c);
        for (const DeviceEvent& d : devices)
            mirror.deviceChanged(d, nullptr);
    }
};

}  // namespace

TEST(AutoUseKeys, QualifierAndKeys)
{
    struct Case {
        const char* name;
        bool byName, byInterface;
        const char* interfaceName;
        const char* qualifier;
    };
    // With byName, the qualifier is the server name, plus "|interface" only when byInterface is on
    // and the interface is not empty. Without byName it is the serial; a later case shows the
    // interface added the same way ("SER1|eth1").
    for (const Case& c : {Case{"by name and interface", true, true, "eth0", "lab|eth0"},
                          Case{"empty interface adds nothing", true, true, "", "lab"},
                          Case{"interface ignored when off", true, false, "eth0", "lab"},
                          Case{"serial when not by name", false, false, "eth0", "SER1"}}) {
        EXPECT_EQ(AutoUseKeys::serverQualifier("lab", "SER1", c.interfaceName, c.byName, c.byInterface), c.qualifier)
            << c.name;
    }
    // Numbers in keys are decimal: vendor 0x0403 appears as 1027.
    EXPECT_EQ(AutoUseKeys::devicePort("lab", 1, 0x0403, 5), "/AutoShare/lab.1.1027.5");
    EXPECT_EQ(AutoUseKeys::device("lab", 1, 0x0403), "/AutoShare/lab.1.1027");
    EXPECT_EQ(AutoUseKeys::port("lab", 5), "/AutoShare/lab.5");
    EXPECT_EQ(AutoUseKeys::hub("lab|eth0"), "/AutoShare/lab|eth0");

    // A server's own name never leads a key out of its group.
    for (const char* name : {"../General/AutoFind", "/General/AutoFind", "..", "."}) {
        for (const wxString& key : {AutoUseKeys::hub(name), AutoUseKeys::port(name, 5),
                                    AutoUseKeys::device(name, 1, 2), AutoUseKeys::devicePort(name, 1, 2, 3)}) {
            EXPECT_TRUE(key.StartsWith("/AutoShare/")) << key;
            // Mid(11) drops the 11 characters of "/AutoShare/" so the rest can be checked for any
            // further slash.
            const wxString rest = key.Mid(11);
            EXPECT_EQ(rest.find('/'), wxString::npos) << key;
            EXPECT_NE(rest, "..") << key;
            EXPECT_NE(rest, ".") << key;
        }
    }
}

TEST(DeviceListText, DeviceTreeLines)
{
    struct Case {
        const char* name;
        std::function<void(World&)> setup;
        std::string expected;
    };
    // Without a host name, a device's address prints as the connection id shifted left 32 bits
    // plus the device address: connection 2, address 5 gives 2 * 4294967296 + 5 = 8589934597. With
    // a host name it prints as host.address, as in srv.7. A marked server ends its line with "*",
    // and a marked device line starts "  *-->" instead of "   -->".
    const std::vector<Case> cases = {
        {"empty mirror", [](World&) {}, ""},
        {"server without host name, no hub rule, no device", [](World& w) { w.add(lab()); },
         "lab (192.168.1.9:7575) \n"},
        {"host name replaces host; numeric address without it",
         [](World& w) {
             ConnectionEvent named = lab(3);
             named.serverName = "named";
             named.hostname = "srv";
             w.add(lab(), {disk()});
             w.add(named, {disk(3, 7)});
         },
         "lab (192.168.1.9:7575) \n"
         "   --> Disk (8589934597) \n"
         "named (srv:7575) \n"
         "   --> Disk (srv.7) \n"},
        {"nickname wins over product, newest device first",
         [](World& w) {
             DeviceEvent nick = disk(2, 6);
             nick.nickname = "Backup";
             w.add(lab(), {disk(), nick});
         },
         "lab (192.168.1.9:7575) \n"
         "   --> Backup (8589934598) \n"
         "   --> Disk (8589934597) \n"},
        {"all rule marks devices, not the server",
         [](World& w) {
             w.config.set("/AutoShare/All", "1");
             w.add(lab(), {disk()});
         },
         "lab (192.168.1.9:7575) \n"
         "  *--> Disk (8589934597) \n"},
        {"hub rule marks server and devices",
         [](World& w) {
             w.config.set("/AutoShare/lab", "1");
             w.add(lab(), {disk()});
         },
         "lab (192.168.1.9:7575) *\n"
         "  *--> Disk (8589934597) \n"},
        {"device, port and device-port rules mark only their device; other values are off",
         [](World& w) {
             // Only the value "1" switches a rule on, so "true" for address 9 leaves it off.
             // Address 7 is marked by its port rule, and 5 and 8 by the device rule for product 1;
             // 8 also has its own device-port rule.
             w.config.set("/AutoShare/lab.1.1027", "1");
             w.config.set("/AutoShare/lab.7", "1");
             w.config.set("/AutoShare/lab.1.1027.8", "1");
             w.config.set("/AutoShare/lab.9", "true");
             DeviceEvent other = disk(2, 7);
             other.idProduct = 2;
             DeviceEvent third = disk(2, 8);
             third.idProduct = 1;
             DeviceEvent fourth = disk(2, 9);
             fourth.idProduct = 3;
             w.add(lab(), {disk(), other, third, fourth});
         },
         "lab (192.168.1.9:7575) \n"
         "   --> Disk (8589934601) \n"
         "  *--> Disk (8589934600) \n"
         "  *--> Disk (8589934599) \n"
         "  *--> Disk (8589934597) \n"},
        {"rules follow the qualifier: serial with interface",
         [](World& w) {
             // With byName off and byInterface on, the qualifier is serial|interface, so only the
             // SER1|eth1 hub key matches.
             w.qualifying.byName = false;
             w.qualifying.byInterface = true;
             w.config.set("/AutoShare/SER1|eth1", "1");
             ConnectionEvent c = lab();
             c.interfaceName = "eth1";
             w.add(c, {disk()});
         },
         "lab (192.168.1.9:7575) *\n"
         "  *--> Disk (8589934597) \n"},
        {"serial port name",
         [](World& w) {
             w.add(lab(), {disk()});
             w.mirror.setComPortName(2, 5, "ttyUSB0");
         },
         "lab (192.168.1.9:7575) \n"
         "   --> (ttyUSB0) Disk (8589934597) \n"},
        {"in-use texts",
         [](World& w) {
             // In-use texts by case: bound through kMine reads "you" whatever the client id, and
             // hidden reads "someone". An empty client id that is not hidden adds nothing.
             // Otherwise the line shows the client id and the bound address, IPv4 when set, else
             // IPv6.
             DeviceEvent v4 = usedBy(disk(2, 1), "bob", false, kOther);
             v4.boundConnectionIp = {10, 0, 0, 7};
             DeviceEvent v6 = usedBy(disk(2, 2), "eve", false, kOther);
             v6.boundConnectionIp6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
             w.add(lab(), {usedBy(disk(2, 5), "me", false, kMine), usedBy(disk(2, 4), "x", true, kOther),
                           usedBy(disk(2, 3), "", false, kOther), v4, v6});
         },
         "lab (192.168.1.9:7575) \n"
         "   --> Disk (8589934594) (In-use by:eve at fe80::1)\n"
         "   --> Disk (8589934593) (In-use by:bob at 10.0.0.7)\n"
         "   --> Disk (8589934595) \n"
         "   --> Disk (8589934596) (In-use by someone)\n"
         "   --> Disk (8589934597) (In-use by you)\n"},
    };
    for (const Case& c : cases) {
        World w;
        c.setup(w);
        EXPECT_EQ(DeviceListText::deviceList(w.mirror, w.config, w.qualifying).utf8_string(), c.expected) << c.name;
    }
}

TEST(DeviceListText, LongHostNameIsCutBetweenCharacters)
{
    ConnectionEvent c = lab();
    DeviceEvent d = disk();
    // 254 one-byte characters plus é, two bytes in UTF-8, would make 256, past the 255 kept, so
    // the cut falls before é rather than inside it.
    c.hostname = wxString('h', 254) + wxString::FromUTF8("\xc3\xa9") + "tail";
    // Whatever the locale, the name is kept and cut before the character that
    // would not fit whole.
    EXPECT_EQ(DeviceListText::addressText(c, d), wxString('h', 254) + ".5");
    c.hostname = wxString::FromUTF8("K\xc3\xbc" "che-host");
    EXPECT_EQ(DeviceListText::addressText(c, d), wxString::FromUTF8("K\xc3\xbc" "che-host.5"));
    // 300 plain characters are cut to exactly 255 before ".5" is appended.
    c.hostname = wxString('h', 300);
    EXPECT_EQ(DeviceListText::addressText(c, d), wxString('h', 255) + ".5");
}

TEST(DeviceListText, DeviceInfoLines)
{
    struct Case {
        const char* name;
        std::function<DeviceEvent()> device;
        std::string expected;
    };
    // Shared by every case; the serial and nickname lines appear only when those fields are set.
    const std::string head = "ADDRESS: srv.5\nVENDOR: ACME\nVENDOR ID: 0x0403\nPRODUCT: Disk\nPRODUCT ID: 0x0001\n";
    const std::vector<Case> cases = {
        {"free", [] { return disk(); }, head + "IN USE BY: NO ONE\n"},
        {"serial and nickname",
         [] {
             DeviceEvent d = disk();
             d.deviceSerial = "S123";
             d.nickname = "Backup";
             return d;
         },
         head + "SERIAL: S123\nNICKNAME: Backup\nIN USE BY: NO ONE\n"},
        {"mine", [] { return usedBy(disk(), "me", true, kMine); }, head + "IN USE BY: YOU\n"},
        {"hidden", [] { return usedBy(disk(), "x", true, kOther); }, head + "IN USE BY: SOMEONE"},
        {"another client with host name",
         [] {
             // A known client host name is added in parentheses after the bound address.
             DeviceEvent d = usedBy(disk(), "bob", false, kOther);
             d.boundConnectionIp = {10, 0, 0, 7};
             d.boundClientHostname = "bobs-pc";
             return d;
         },
         head + "IN USE BY: bob AT 10.0.0.7 (bobs-pc)\n"},
        {"another client over IPv6", [] { return usedBy(disk(), "eve", false, kOther); },
         head + "IN USE BY: eve AT ::\n"},
    };
    for (const Case& c : cases) {
        ConnectionMirror mirror;
        ConnectionEvent e = lab();
        e.hostname = "srv";
        mirror.connectionChanged(e);
        mirror.deviceChanged(c.device(), nullptr);
        // deviceInfo takes the device address, then the connection id. A missing device or an
        // unknown connection gives an empty string, as the checks after the loop show.
        EXPECT_EQ(DeviceListText::deviceInfo(mirror, 5, 2).utf8_string(), c.expected) << c.name;
    }
    ConnectionMirror mirror;
    mirror.connectionChanged(lab());
    EXPECT_EQ(DeviceListText::deviceInfo(mirror, 5, 2), "");
    EXPECT_EQ(DeviceListText::deviceInfo(mirror, 5, 3), "");
}

TEST(DeviceListText, ServerInfoLines)
{
    struct Case {
        const char* name;
        int32_t state;
        bool error, secure;
        int64_t connectedTime;
        std::string expected;
    };
    // The connected time is subtracted from the 1000 passed to serverInfo: 900 gives 100 sec and
    // 1000 gives 0 sec. In the connecting case both the duration and the serial number lines are
    // empty.
    const std::vector<Case> cases = {
        {"logged in", 3, false, false, 900,
         "NAME: lab\nVERSION: 3.8.1\nSTATE: Logged in\nADDRESS: 192.168.1.9 (127.0.0.1)\nPORT: 7575\n"
         "CONNECTED FOR: 100 sec\nCONNECTION ID: 2\nINTERFACE: eth0\nSERIAL NUMBER: SER1\n"},
        {"connecting, not yet connected", 4, false, false, 0,
         "NAME: lab\nVERSION: 3.8.1\nSTATE: Connecting\nADDRESS: 192.168.1.9 (127.0.0.1)\nPORT: 7575\n"
         "CONNECTED FOR: \nCONNECTION ID: 2\nINTERFACE: eth0\nSERIAL NUMBER: \n"},
        {"connected with error over TLS", 1, true, true, 1000,
         "NAME: lab\nVERSION: 3.8.1\nSTATE: Connected (error)\nADDRESS: 192.168.1.9 (CN=lab) (127.0.0.1)\n"
         "PORT: 7575\nCONNECTED FOR: 0 sec\nCONNECTION ID: 2\nINTERFACE: eth0\nSERIAL NUMBER: SER1\n"},
    };
    for (const Case& c : cases) {
        ConnectionMirror mirror;
        FakeApplication application;
        // The connection IP and TLS peer text come from the application, not the event. The peer
        // text shows only in the secure case, in parentheses before the IP.
        application.setConnectionIP(2, "127.0.0.1");
        application.setSSLPeerInfo(2, "CN=lab");
        ConnectionEvent e = lab();
        e.state = c.state;
        e.error = c.error;
        e.secure = c.secure;
        e.connectedTime = c.connectedTime;
        e.serverMajor = 3;
        e.serverMinor = 8;
        e.serverRevision = 1;
        e.interfaceName = "eth0";
        mirror.connectionChanged(e);
        EXPECT_EQ(DeviceListText::serverInfo(mirror, application, "lab", 1000).utf8_string(), c.expected) << c.name;
        // Lookup by server name is case-sensitive: "Lab" finds nothing.
        EXPECT_EQ(DeviceListText::serverInfo(mirror, application, "Lab", 1000), "") << c.name;
    }
}
