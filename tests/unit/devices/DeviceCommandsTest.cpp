/*
 * Drives the device command handling of a test application through the event bus and checks what
 * it posts back. Each case builds a fresh application in a scratch directory with connection 3 and
 * a listed device 7, posts a request, and runs the pending events so the handlers finish before
 * the checks. It then reads what a BusRecorder caught for the watched ids. One test calls
 * DeviceCommandText::fillHookSetting directly to pin how a server serial fills a hook key and
 * command. The power-cycle checks pump the event loop with a five-second limit, because the switch
 * back on comes from another thread.
 */
#include "core/AddressConnIdStringPayload.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/IgnoreDevicePayload.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "devices/DeviceCommandText.h"

#include "BusRecorder.h"
#include "DeviceTestApplication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {
// Every id a custom command can turn into. The first test sums the recorder's counts over all of
// them, so a command that posts under a wrong id, or posts twice, fails as surely as one that
// posts nothing.
const std::initializer_list<int> kCommandIds = {ID_POWER_CYCLE_PORT, ID_CLAIM_PORT,
                                                ID_RELEASE_PORT,     ID_SET_PORT_POWER,
                                                ID_SET_CLIENT_EVENT_HOOK, ID_SEND_CUSTOM_EVENT_TO_SERVER};
}  // namespace

TEST(DeviceCommands, ACommandBecomesAPortRequestAHookOrAServerText)
{
    struct Case {
        const char* command;
        uint32_t address;  // 7 is listed
        int id;            // 0: nothing posted
        const char* text;  // the posted text, or the port state as "0"/"1"
    };
    // Port commands match case-sensitively, so "PORT=OFF" falls through to the server as plain
    // text, while onClient, OnClient and onclient commands all become hooks. Placeholders take
    // four lowercase hex digits (0x0A5C gives "0a5c"). A server text gets only the vendor and
    // product ids filled, while a hook also gets the address and the server serial.
    const Case cases[] = {
        {"power_cycle_port", 7, ID_POWER_CYCLE_PORT, ""},
        {"claim_port", 7, ID_CLAIM_PORT, ""},
        {"release_port", 7, ID_RELEASE_PORT, ""},
        {"port=on", 7, ID_SET_PORT_POWER, "1"},
        {"port=off", 7, ID_SET_PORT_POWER, "0"},
        {"PORT=OFF", 7, ID_SEND_CUSTOM_EVENT_TO_SERVER, "PORT=OFF"},
        {"port=off", 8, 0, ""},
        {"say $VENDOR_ID$.$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$", 7, ID_SEND_CUSTOM_EVENT_TO_SERVER,
         "say 0a5c.21e8 $ADDRESS$ $SERVER_SERIAL$"},
        {"onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=logger $ADDRESS$ $SERVER_SERIAL$", 7, ID_SET_CLIENT_EVENT_HOOK,
         "onClientAfterBind.0a5c.21e8=logger 7 SN-42"},
        {"OnClientBeforeBind.$SERVER_SERIAL$=x", 7, ID_SET_CLIENT_EVENT_HOOK, "OnClientBeforeBind.SN-42=x"},
        {"onclientx", 7, ID_SET_CLIENT_EVENT_HOOK, "onclientx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A new scratch directory and application per case keep one case's posts and settings out
        // of the next.
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        application.addConnection(3, "lab");
        // Device 7 on connection 3 carries vendor 0x0A5C, product 0x21E8 and serial SN-42, the
        // values the filled texts expect.
        application.addDevice(3, 7, 3, true, 0x0A5C, 0x21E8, "SN-42");
        BusRecorder bus(kCommandIds);

        eventbus::postPayload(ID_CUSTOM_EVENT, AddressConnIdStringPayload(c.address, 3, c.command));
        // Handlers run only when pending events are processed; without this call the recorder
        // would still be empty.
        wxTheApp->ProcessPendingEvents();

        // A power cycle posts two port-power requests besides its own id, so it skips the one-post
        // check below.
        if (c.id == ID_POWER_CYCLE_PORT) {
            // The application cycles the port itself: off now, on from its thread.
            EXPECT_TRUE(pumpUntil([&] { return bus.count(ID_SET_PORT_POWER) == 2; }, std::chrono::seconds(5)));
            EXPECT_EQ(bus.count(ID_POWER_CYCLE_PORT), 1u);
            continue;
        }
        // Summed over every watched id so that a stray post under another id also fails the case.
        size_t total = 0;
        for (int id : kCommandIds)
            total += bus.count(id);
        if (c.id == 0) {
            EXPECT_EQ(total, 0u);
            continue;
        }
        ASSERT_EQ(total, 1u);
        ASSERT_EQ(bus.count(c.id), 1u);
        if (c.id == ID_SET_PORT_POWER) {
            const auto power = bus.payloads<PortPowerControlPayload>(c.id).at(0);
            EXPECT_EQ(power.address, 7u);
            EXPECT_EQ(power.connectionId, 3);
            // The case text "1" or "0" becomes the expected state 1 or 0 by subtracting the
            // character '0'.
            EXPECT_EQ(power.state, c.text[0] - '0');
        } else if (c.id == ID_SET_CLIENT_EVENT_HOOK || c.id == ID_SEND_CUSTOM_EVENT_TO_SERVER) {
            const auto text = bus.payloads<AddressConnIdStringPayload>(c.id).at(0);
            EXPECT_EQ(text.string, c.text);
            EXPECT_EQ(text.address, 7u);
            EXPECT_EQ(text.connectionId, 3);
        } else {
            const auto device = bus.payloads<QualifiedAddressPayload>(c.id).at(0);
            EXPECT_EQ(device.address, 7u);
            EXPECT_EQ(device.connectionId, 3);
        }
    }
}

TEST(DeviceCommands, ASerialInAHookKeyStaysOneSegmentAndGoesIntoTheCommandOnlyWhenPlain)
{
    struct Case {
        const char* serial;
        bool set;
        const char* out;
    };
    // When the serial is not plain, the call returns false and out holds only the key, with '='
    // and '/' percent-encoded (a=b/c becomes a%3Db%2Fc) so the serial stays one key segment.
    // Spaces, quotes, $( and non-ASCII letters are kept as they are. An empty serial counts as
    // plain and leaves "echo " with a trailing space.
    const Case cases[] = {
        {"SRV-01.lab_2:A", true, "onClientBeforeBind.SRV-01.lab_2:A=echo SRV-01.lab_2:A"},
        {"", true, "onClientBeforeBind.=echo "},
        {"a=b/c", false, "onClientBeforeBind.a%3Db%2Fc"},
        {"$(x)", false, "onClientBeforeBind.$(x)"},
        {"a b", false, "onClientBeforeBind.a b"},
        {"a\"b", false, "onClientBeforeBind.a\"b"},
        {"caf\u00e9", false, "onClientBeforeBind.caf\u00e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        // Starts non-empty to prove the call writes out even when it returns false.
        wxString out = "untouched";
        EXPECT_EQ(DeviceCommandText::fillHookSetting("onClientBeforeBind.$SERVER_SERIAL$=echo $SERVER_SERIAL$", 1, 2,
                                                     3, wxString::FromUTF8(c.serial), out),
                  c.set);
        EXPECT_EQ(out, wxString::FromUTF8(c.out));
    }
    // Only the command needs a plain serial.
    wxString out;
    // The serial "$(x)" that fails above is accepted here because this command does not use
    // $SERVER_SERIAL$.
    EXPECT_TRUE(DeviceCommandText::fillHookSetting("onClientBeforeBind.$SERVER_SERIAL$=true", 1, 2, 3, "$(x)", out));
    EXPECT_EQ(out, "onClientBeforeBind.$(x)=true");
}

TEST(DeviceCommands, PowerCycleSwitchesOffNowAndOnASecondLater)
{
    BusRecorder bus{ID_SET_PORT_POWER};
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    DeviceTestApplication application(dir);
    QualifiedAddressPayload device;
    device.address = 4;
    device.connectionId = 2;
    const auto start = std::chrono::steady_clock::now();

    // Not looked up in the mirror: the request names its connection.
    eventbus::postPayload(ID_POWER_CYCLE_PORT, device);
    wxTheApp->ProcessPendingEvents();
    // The off request is already posted once the pending events have run, before any waiting.
    ASSERT_EQ(bus.count(ID_SET_PORT_POWER), 1u);
    EXPECT_EQ(bus.payloads<PortPowerControlPayload>(ID_SET_PORT_POWER)[0].state, 0);

    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_SET_PORT_POWER) == 2; }, std::chrono::seconds(5)));
    // At least 900 ms must pass between the post and the second request, which switches the port
    // back on.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    const auto on = bus.payloads<PortPowerControlPayload>(ID_SET_PORT_POWER)[1];
    EXPECT_EQ(on.state, 1);
    EXPECT_EQ(on.address, 4u);
    EXPECT_EQ(on.connectionId, 2);
}

TEST(DeviceCommands, ANicknameCarriesTheSerialOnlyWhenAsked)
{
    struct Case {
        const char* name;
        bool bySerial;
        const char* deviceSerial;
        uint32_t address;
        const char* sentSerial;  // null: nothing posted
    };
    // Address 8 is not in the mirror, so the rename is dropped. A known device sends an empty
    // serial when the setting is off, even if it has one.
    const Case cases[] = {
        {"by port", false, "DS1", 7, ""},
        {"by serial", true, "DS1", 7, "DS1"},
        {"by serial, none known", true, "", 7, ""},
        {"unlisted device", true, "DS1", 8, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        // Written before the rename so the handler sees this case's value when it runs.
        application.writeConfigBool("/General/QualifyNicknameBySerial", c.bySerial);
        application.addConnection(3, "lab");
        DeviceEvent d;
        d.connectionId = 3;
        d.address = 7;
        d.state = 1;
        d.idVendor = 0x1234;
        d.idProduct = 0x5678;
        d.deviceSerial = c.deviceSerial;
        application.connectionMirror().deviceChanged(d, nullptr);
        BusRecorder bus{ID_SEND_DEVICE_NICKNAME};

        eventbus::postPayload(ID_RENAME_DEVICE, AddressConnIdStringPayload(c.address, 3, "Scanner"));
        wxTheApp->ProcessPendingEvents();

        const auto sent = bus.payloads<SetDeviceNicknamePayload>(ID_SEND_DEVICE_NICKNAME);
        ASSERT_EQ(sent.size(), c.sentSerial ? 1u : 0u);
        if (!c.sentSerial)
            continue;
        EXPECT_EQ(sent[0].address, 7u);
        EXPECT_EQ(sent[0].connectionId, 3);
        EXPECT_EQ(sent[0].idVendor, 0x1234);
        EXPECT_EQ(sent[0].idProduct, 0x5678);
        EXPECT_EQ(sent[0].deviceSerial, c.sentSerial);
        EXPECT_EQ(sent[0].nickname, "Scanner");
    }
}

TEST(DeviceCommands, IgnoreIsPassedOnAndPortNamesAreRecordedForKnownConnections)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    DeviceTestApplication application(dir);
    application.addConnection(3, "lab");
    BusRecorder bus{ID_SEND_IGNORE_DEVICE};

    // Connection 9 was never added, yet the ignore request is forwarded with every field as
    // posted.
    IgnoreDevicePayload ignore;
    ignore.idVendor = 1;
    ignore.idProduct = 2;
    ignore.connectionId = 9;
    ignore.deviceSerial = "D";
    ignore.qualifyBySerial = true;
    eventbus::postPayload(ID_IGNORE_DEVICE, ignore);
    // Two names for the same device on connection 3: the later one is kept. The third names
    // connection 4, which does not exist and must not be created by it.
    eventbus::postPayload(ID_SET_DEVICE_COM_PORT, AddressConnIdStringPayload(7, 3, "/dev/ttyUSB0"));
    eventbus::postPayload(ID_SET_DEVICE_COM_PORT, AddressConnIdStringPayload(7, 3, "/dev/ttyUSB1"));
    eventbus::postPayload(ID_SET_DEVICE_COM_PORT, AddressConnIdStringPayload(7, 4, "/dev/ttyUSB2"));
    wxTheApp->ProcessPendingEvents();

    const auto sent = bus.payloads<IgnoreDevicePayload>(ID_SEND_IGNORE_DEVICE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].idVendor, 1);
    EXPECT_EQ(sent[0].idProduct, 2);
    EXPECT_EQ(sent[0].connectionId, 9);
    EXPECT_EQ(sent[0].deviceSerial, "D");
    EXPECT_TRUE(sent[0].qualifyBySerial);
    // The mirror's mutex is held while its connections are read.
    ThreadOwnedMutex::Locker lock(application.connectionMirror().mutex());
    const wxString* name = application.connectionMirror().find(3)->comPortName(7);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(*name, "/dev/ttyUSB1");
    EXPECT_EQ(application.connectionMirror().find(4), nullptr);
}
