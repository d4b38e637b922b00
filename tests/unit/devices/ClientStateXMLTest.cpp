/*
 * Checks the XML state document built from a connection mirror and configuration against exact
 * golden texts, with the time zone forced for each test. Helpers build a fully populated
 * connection and devices tied to it. Each case fills a `World` (mirror, configuration and
 * qualifying state), then compares `ClientStateXML::document` with its expected text. Separate
 * tests check the order of precedence of the auto-use rules behind the autoUse attribute, and that
 * the connection time is shown in the local zone.
 */
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "devices/ClientStateXML.h"
#include "devices/ConnectionMirror.h"

#include "FakeApplication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

namespace {

// Dates are printed in local time: the golden texts are for UTC.
class ZoneSetting {
public:
    // The previous TZ, or the fact that it was unset, is kept before the new zone is set. `tzset`
    // makes the C library reread TZ, so local-time conversions use the new zone at once.
    explicit ZoneSetting(const char* zone)
    {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // The variable is restored exactly, unset again if it was unset before, and `tzset` is called
    // again so later tests see the original zone.
    ~ZoneSetting()
    {
        if (hadZone_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string old_;
};

// Every field is given a value that differs from the empty default, so each attribute in the
// golden text shows that it was carried through. The connection id 3 matches `setConnectionIP(3,
// ...)`, which supplies the ip attribute.
ConnectionEvent lab()
{
    ConnectionEvent c;
    c.connectionId = 3;
    c.secure = true;
    c.serverMajor = 200;  // above 127: no sign extension
    c.serverMinor = 1;
    c.serverRevision = 255;
    c.serverName = "Lab";
    c.interfaceName = "eth0";
    c.hostname = "labhost";
    c.serverSerial = "SER1";
    c.state = 3;
    c.connectedTime = 1700000000;
    c.host = "10.0.0.9";
    c.port = 17602;
    for (uint8_t i = 0; i < 16; ++i) {
        c.uuid[i] = i;
        c.transportId[i] = static_cast<uint8_t>(0xf0 + i);
    }
    c.lumenoEnabled = 1;
    c.lumenoAvailable = 0;
    c.lumenoId.fill(0xff);
    c.lumenoPin = {1, 2, 3, 4};
    c.lumenoAuthorized = 250;
    return c;
}

// Only the address, ids and product vary between devices; connection id 3, serial and name tie
// each one to `lab()`.
DeviceEvent device(uint32_t address, uint16_t idVendor, uint16_t idProduct, const char* product)
{
    DeviceEvent d;
    d.vendor = "ACME";
    d.product = product;
    d.idVendor = idVendor;
    d.idProduct = idProduct;
    d.address = address;
    d.connectionId = 3;
    d.state = 3;
    d.serverSerial = "SER1";
    d.serverName = "Lab";
    d.deviceSerial = "D1";
    d.connectionUUID.fill(0xab);
    d.boundConnectionUUID.fill(0xab);
    d.boundConnectionIp = {192, 168, 1, 20};
    d.boundClientHostname = "me";
    d.clientId = "cid";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 0xff;
    d.firstInterfaceSubClass = 0x80;
    d.firstInterfaceProtocol = 1;
    return d;
}

// The golden text has an eight-space indent and a fixed attribute order; connectedTime is the
// value 1700000000 printed under UTC, and the ip comes from the application rather than from the
// event.
const std::string kLabConnection =
    "        <connection connectionId=\"3\" secure=\"true\" serverMajor=\"200\" serverMinor=\"1\" "
    "serverRevision=\"255\" remoteAdmin=\"false\" serverName=\"Lab\" interfaceName=\"eth0\" hostname=\"labhost\" "
    "serverSerial=\"SER1\" state=\"3\" connectedTime=\"2023-11-14T22:13:20\" host=\"10.0.0.9\" port=\"17602\" "
    "error=\"false\" uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"8PHy8/T19vf4+fr7/P3+/w==\" "
    "lumenoEnabled=\"true\" lumenoAvailable=\"false\" lumenoId=\"/////////////////////w==\" lumenoPin=\"AQIDBA==\" "
    "lumenoAuthorized=\"250\" ip=\"127.0.0.1\"/>\n";

// The address and ids are printed in decimal, so idVendor 0x1234 appears as "4660". `tail` carries
// the optional comPortName and autoUse attributes just before the closing "/>".
std::string deviceLine(const std::string& address, const std::string& idVendor, const std::string& idProduct,
                       const std::string& product, const std::string& tail)
{
    return "        <device vendor=\"ACME\" product=\"" + product + "\" idVendor=\"" + idVendor +
           "\" idProduct=\"" + idProduct + "\" address=\"" + address +
           "\" connectionId=\"3\" state=\"3\" serverSerial=\"SER1\" serverName=\"Lab\" serverInterfaceName=\"\" "
           "deviceSerial=\"D1\" connectionUUID=\"q6urq6urq6urq6urq6urqw==\" "
           "boundConnectionUUID=\"q6urq6urq6urq6urq6urqw==\" boundConnectionIp=\"wKgBFA==\" "
           "boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"me\" nickname=\"\" clientId=\"cid\" "
           "numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"255\" "
           "firstInterfaceSubClass=\"128\" firstInterfaceProtocol=\"1\" hideClientInfo=\"false\"" +
           tail + "/>\n";
}

// `add` passes the connection to the mirror first and then each device with a null second
// argument, the order the cases expect the mirror to receive them.
struct World {
    ConnectionMirror mirror;
    FakeApplication app;
    ClientStateXML::Qualifying qualifying;

    void add(const ConnectionEvent& c, std::initializer_list<DeviceEvent> devices = {})
    {
        mirror.connectionChanged(c);
        for (const DeviceEvent& d : devices)
            mirror.deviceChanged(d, nullptr);
    }
};

struct Case {
    const char* name;
    std::function<void(World&)> setUp;
    std::string expected;
};

// gtest prints a parameter with this instead of dumping its bytes, so a failure names the case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases()
{
    return {
        {"NoConnection", [](World&) {}, "<state/>\n"},
        {"ConnectionWithoutDevices", [](World& w) { w.add(lab()); },
         "<state>\n    <server>\n" + kLabConnection + "    </server>\n</state>\n"},
        {"TwoDevicesPortNameOnOne",
         [](World& w) {
             // Reported devices come first in the mirror's list.
             w.add(lab(), {device(5, 0x1234, 0x5678, "Loop"), device(7, 0xfffe, 0x8001, "Disk")});
             w.mirror.setComPortName(3, 5, "/dev/ttyUSB0");
             // Auto-use keys name the server, then the product, then the vendor, in decimal:
             // "Lab.22136.4660" matches device 5 (product 0x5678, vendor 0x1234), and "Lab.7" is
             // the port key of address 7. The devices carry an empty interface name, so the
             // qualifier is just "Lab".
             w.app.set("/AutoShare/Lab.22136.4660", "1");
             w.app.set("/AutoShare/Lab.7", "1");
         },
         "<state>\n    <server>\n" + kLabConnection + deviceLine("7", "65534", "32769", "Disk", " autoUse=\"port\"") +
             deviceLine("5", "4660", "22136", "Loop", " comPortName=\"/dev/ttyUSB0\" autoUse=\"device\"") +
             "    </server>\n</state>\n"},
        {"AllWinsOverDevice",
         [](World& w) {
             w.add(lab(), {device(5, 0x1234, 0x5678, "Loop")});
             w.app.set("/AutoShare/All", "1");
             w.app.set("/AutoShare/Lab.22136.4660", "1");
         },
         "<state>\n    <server>\n" + kLabConnection + deviceLine("5", "4660", "22136", "Loop", " autoUse=\"all\"") +
             "    </server>\n</state>\n"},
        {"OnlyAnExactOneCounts",
         [](World& w) {
             w.add(lab(), {device(5, 0x1234, 0x5678, "Loop")});
             // Only the exact value "1" turns a rule on: "true", "1 " and "01" are all ignored, so
             // only "Lab.5" counts and autoUse is "port".
             w.app.set("/AutoShare/All", "true");
             w.app.set("/AutoShare/Lab", "1 ");
             w.app.set("/AutoShare/Lab.22136.4660.5", "01");
             w.app.set("/AutoShare/Lab.5", "1");
         },
         "<state>\n    <server>\n" + kLabConnection + deviceLine("5", "4660", "22136", "Loop", " autoUse=\"port\"") +
             "    </server>\n</state>\n"},
        {"EntitiesAndNoTime",
         [](World& w) {
             ConnectionEvent c;
             c.connectionId = 1;
             c.state = 1;
             // Each of the five XML special characters is written as its entity.
             c.serverName = "a&b<c>d\"e'f";
             // A connected time of -1 prints only the "T" separator, with no date or time around
             // it.
             c.connectedTime = -1;
             w.add(c);
         },
         "<state>\n    <server>\n        <connection connectionId=\"1\" secure=\"false\" serverMajor=\"0\" "
         "serverMinor=\"0\" serverRevision=\"0\" remoteAdmin=\"false\" "
         "serverName=\"a&amp;b&lt;c&gt;d&quot;e&apos;f\" interfaceName=\"\" hostname=\"\" serverSerial=\"\" "
         "state=\"1\" connectedTime=\"T\" host=\"\" port=\"0\" error=\"false\" uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
         "transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" lumenoEnabled=\"false\" lumenoAvailable=\"false\" "
         "lumenoId=\"AAAAAAAAAAAAAAAAAAAAAA==\" lumenoPin=\"AAAAAA==\" lumenoAuthorized=\"0\" ip=\"\"/>\n"
         "    </server>\n</state>\n"},
    };
}

class ClientStateDocument : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ClientStateDocument, Golden)
{
    const Case& c = GetParam();
    ZoneSetting utc("UTC");
    World w;
    // Connection id 3 is given an IP for every case, matching `lab()`; the case without a
    // connection does not use it.
    w.app.setConnectionIP(3, "127.0.0.1");
    c.setUp(w);
    EXPECT_EQ(std::string(ClientStateXML::document(w.mirror.states(), w.app, w.qualifying).utf8_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(ClientStateXML, ClientStateDocument, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each rule in its order, against the server qualifier the keys are made with.
TEST(ClientStateXML, AutoUseRuleOrder)
{
    struct Rule {
        std::vector<const char*> keysOn;
        const char* expected;
    };
    const DeviceEvent d = device(5, 0x1234, 0x5678, "Loop");
    for (const Rule& r : {Rule{{}, "not-set"},
                          Rule{{"/AutoShare/Lab|eth0.5"}, "port"},
                          Rule{{"/AutoShare/Lab|eth0.5", "/AutoShare/Lab|eth0.22136.4660"}, "device"},
                          Rule{{"/AutoShare/Lab|eth0.22136.4660", "/AutoShare/Lab|eth0.22136.4660.5"}, "devicePort"},
                          Rule{{"/AutoShare/Lab|eth0.22136.4660.5", "/AutoShare/Lab|eth0"}, "server"},
                          Rule{{"/AutoShare/Lab|eth0", "/AutoShare/All"}, "all"},
                          Rule{{"/AutoShare/Lab.5", "/AutoShare/Lab"}, "not-set"}}) {
        FakeApplication app;
        for (const char* key : r.keysOn)
            app.set(key, "1");
        EXPECT_STREQ(ClientStateXML::autoUseOf(app, "Lab|eth0", d), r.expected) << r.expected;
    }
}

// The connection time is kept in UTC and shown in the zone of the machine.
TEST(ClientStateXML, ConnectedTimeIsShownInLocalTime)
{
    // In POSIX TZ syntax "XYZ-2" is two hours east of UTC, so 22:13:20 UTC is shown as 00:13:20 on
    // the next day.
    ZoneSetting zone("XYZ-2");
    World w;
    w.add(lab());
    const std::string text(ClientStateXML::document(w.mirror.states(), w.app, w.qualifying).utf8_str());
    EXPECT_NE(text.find(" connectedTime=\"2023-11-15T00:13:20\" "), std::string::npos) << text;
}
