#include "app/LocalApplication.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/DeviceOrder.h"
#include "core/DeviceRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/UnbindAckEvent.h"
#include "devices/DeviceListText.h"

#include "BusRecorder.h"
#include "DeviceUseWorld.h"
#include "LocalAppFixture.h"

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;

namespace {
// The application's own handlers over a configuration file in a private directory.
class DeviceUseHandlers : public LocalAppFixture {
protected:
    // A use finds a client driver; none is ever started.
    bool ensureClientDriver() override { return true; }

    void start(const std::string& fileText = "")
    {
        qualifyByName_ = true;
        openAndBind(fileText);
        eventbus::postPayload(ID_CONNECTION_CHANGED, DeviceUseWorld::server());
        for (uint32_t address : {5u, 6u})
            eventbus::postPayload(ID_DEVICE_CHANGED, DeviceUseWorld::device(2, address, 3));
        wxTheApp->ProcessPendingEvents();
    }
    void freeDevice(uint32_t address)
    {
        eventbus::postPayload(ID_DEVICE_CHANGED, DeviceUseWorld::device(2, address, 1));
    }
    wxString value(const wxString& key)
    {
        wxString out;
        return queryConfigString(key, out) ? out : wxString("-");
    }

};
}  // namespace

TEST_F(DeviceUseHandlers, SavedPasswordsAreKeptAsWritten)
{
    setenv("QZCL_TEST_SECRET", "expanded", 1);
    start("[General]\nPresavedPasswords=lab.6,pa$QZCL_TEST_SECRET\n");
    BusRecorder bus{ID_SEND_DEVICE_PASSWORD};
    EXPECT_EQ(deviceHandlers().presavedPasswordFor(6, 2), "pa$QZCL_TEST_SECRET");

    // A pending password saved after a bind reads back unchanged as well,
    // and answers the password demand of the use that awaits it.
    eventbus::postPayload(ID_FORGET_PRESAVED_PASSWORD, AddressConnIdStringPayload(5, 2, "x$QZCL_TEST_SECRET"));
    eventbus::postPayload(ID_USE_DEVICE, DeviceRequest(DeviceRequest::Kind::Use, Asker::instance(), 5, 2));
    wxTheApp->ProcessPendingEvents();
    BindAckEvent bound;
    bound.address = 5;
    bound.connectionId = 2;
    eventbus::postPayload(ID_BIND_ACK, bound);
    BindAckEvent demand = bound;
    demand.result = 6;
    eventbus::postPayload(ID_BIND_ACK, demand);
    wxTheApp->ProcessPendingEvents();
    auto sent = bus.payloads<DeviceOrder>(ID_SEND_DEVICE_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].password(), "x$QZCL_TEST_SECRET");
    unsetenv("QZCL_TEST_SECRET");
}

TEST_F(DeviceUseHandlers, AutoUseRequestsThroughTheBus)
{
    start();
    BusRecorder bus{ID_USE_DEVICE, ID_SHOW_COALESCABLE_MESSAGE};

    // A hub no connection has: no key, no use.
    eventbus::postString(ID_REQUEST_AUTO_USE_HUB, "nowhere");
    pumpFor(20ms);
    EXPECT_EQ(value("/AutoShare/nowhere"), "-");
    EXPECT_EQ(bus.count(ID_USE_DEVICE), 0u);

    // The named server's two free devices are asked for, and LIST marks it.
    freeDevice(5);
    freeDevice(6);
    eventbus::postString(ID_REQUEST_AUTO_USE_HUB, "lab");
    ASSERT_TRUE(pumpUntil([&] { return bus.count(ID_USE_DEVICE) == 2; }, 2s));
    EXPECT_EQ(value("/AutoShare/lab"), "1");
    DeviceListText::Qualifying qualifying;
    EXPECT_TRUE(DeviceListText::deviceList(connectionMirror(), *this, qualifying).StartsWith("lab (192.168.1.9:7575) *\n"));

    // A report of a free device now uses it at once; a device taken from us waits.
    bus.clear();
    eventbus::postPayload(ID_DEVICE_CHANGED, DeviceUseWorld::device(2, 5, 3));
    UnbindAckEvent kick;
    kick.address = 5;
    kick.connectionId = 2;
    kick.status = 2;
    eventbus::postPayload(ID_UNBIND_ACK, kick);
    freeDevice(6);
    freeDevice(5);
    pumpFor(50ms);
    auto uses = bus.payloads<DeviceRequest>(ID_USE_DEVICE);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].address, 6u);

    // A device-level request toggles its rule and switches the siblings off.
    QualifiedAddressPayload port;
    port.address = 6;
    port.connectionId = 2;
    eventbus::postPayload(ID_REQUEST_AUTO_USE_PORT, port);
    pumpFor(20ms);
    EXPECT_EQ(value("/AutoShare/lab.6"), "1");
    EXPECT_EQ(value("/AutoShare/lab.1.1027.6"), "0");
    EXPECT_EQ(value("/AutoShare/lab.1.1027"), "0");

    // Refused: the device's own rules go off, the hub rule stays; the user is told.
    BindAckEvent refused;
    refused.address = 6;
    refused.connectionId = 2;
    refused.result = 4;
    eventbus::postPayload(ID_BIND_ACK, refused);
    pumpFor(20ms);
    EXPECT_EQ(value("/AutoShare/lab.6"), "0");
    EXPECT_EQ(value("/AutoShare/lab"), "1");
    EXPECT_EQ(bus.count(ID_SHOW_COALESCABLE_MESSAGE), 0u);  // auto-used through the hub: a note only
}

TEST_F(DeviceUseHandlers, ClearingRemovesOnlyTheAutoUseGroup)
{
    start("[AutoShare]\nAll=1\nlab.5=1\n[General]\nAutoUseDelaySec=0\n");
    for (const char* pattern : {"lab", "", "*"}) {
        ClearAutoUsePayload clear;
        clear.pattern = pattern;
        eventbus::postPayload(ID_CLEAR_AUTO_USE, clear);
        wxTheApp->ProcessPendingEvents();
        const bool cleared = std::string(pattern) == "*";
        EXPECT_EQ(value("/AutoShare/All"), cleared ? "-" : "1") << pattern;
        EXPECT_EQ(value("/AutoShare/lab.5"), cleared ? "-" : "1") << pattern;
    }
    EXPECT_EQ(value("/General/AutoUseDelaySec"), "0");
    std::ifstream file(path.ToStdString());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("AutoShare"), std::string::npos);
}
