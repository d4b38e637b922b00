// When a server's request to use one of its devices is honoured: only where
// the user said yes to the device or to the server.
#include "devices/UseConsent.h"

#include "DeviceUseWorld.h"

#include <gtest/gtest.h>

#include <string>

TEST(UseConsent, GivenOnlyByARuleForTheDeviceOrAServerTheUserChoseOrThatProvedItself)
{
    // How the connection was made: found on the network or dialled in, or
    // by the manual lookup for a listed hub.
    enum Made { Found, DialledIn, Manual };
    struct Case {
        const char* name;
        const char* key;    // configuration key set, or nullptr
        const char* value;
        bool secure;
        Made made;
        bool given;
    };
    const Case cases[] = {
        {"found on the network, no rule", nullptr, "", false, Found, false},
        {"rule for the device", "/AutoShare/lab.1.1027", "1", false, Found, true},
        {"rule for its port", "/AutoShare/lab.5", "1", false, Found, true},
        {"rule for the hub", "/AutoShare/lab", "1", false, DialledIn, true},
        {"rule for every device", "/AutoShare/All", "1", false, Found, true},
        {"rule switched off", "/AutoShare/lab.1.1027", "0", false, Found, false},
        {"rule for another device", "/AutoShare/lab.6", "1", false, Found, false},
        {"manual hub", "/Settings/ManualHubs", "10.0.0.1:7575, 192.168.1.9:7575", false, Manual, true},
        {"manual hub written with spaces", "/Settings/ManualHubs", " 192.168.1.9 :7575", false, Manual, true},
        {"manual hub on another port", "/Settings/ManualHubs", "192.168.1.9:7576", false, Manual, false},
        {"manual hub of another host", "/Settings/ManualHubs", "192.168.1.90:7575", false, Manual, false},
        {"manual hub no longer listed", "/Settings/ManualHubs", "", false, Manual, false},
        // Its port is the source port it chose.
        {"dialled in from a manual hub's address and port", "/Settings/ManualHubs", "192.168.1.9:7575", false,
         DialledIn, false},
        {"found at a manual hub's address and port", "/Settings/ManualHubs", "192.168.1.9:7575", false, Found, false},
        {"certificate of the configured authority", nullptr, "", true, DialledIn, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceUseWorld world;
        if (c.key != nullptr)
            world.config.writeConfigString(c.key, c.value);
        ConnectionEvent server = DeviceUseWorld::server();
        server.secure = c.secure;
        server.manualHub = c.made == Manual;
        world.add(server, {DeviceUseWorld::device()});
        EXPECT_EQ(UseConsent(world.config, world.rules).askerOf(DeviceUseWorld::device(), server).has_value(), c.given);
    }
}
