// A server the user listed as a manual hub may ask this client to use its
// devices. The consent check must read the hub list as the manual lookup read
// it when it made the connection.
#include "core/ConnectionEvent.h"
#include "devices/UseConsent.h"
#include "discovery/ManualLookupService.h"

#include "DeviceUseWorld.h"

#include <gtest/gtest.h>

namespace {

bool consentFor(const char* list, const wxString& host, int32_t port)
{
    DeviceUseWorld world;
    world.config.writeConfigString(ManualLookupService::kHubsKey, list);
    ConnectionEvent server = DeviceUseWorld::server();
    server.host = host;
    server.port = port;
    server.manualHub = true;
    world.add(server, {DeviceUseWorld::device()});
    return UseConsent(world.config, world.rules).given(DeviceUseWorld::device(), server);
}

TEST(ManualHubConsent, AgreesWithTheConnectionTheListMade)
{
    const char* const listed[] = {
        "hub1:7573",
        "Hub1 : 7573 ",
        " [ Hub1 ] :7573",
        "[[fe80::1]]:7575",
        "fe80::1:7575",
    };
    for (const char* list : listed) {
        SCOPED_TRACE(list);
        const auto hubs = ManualLookupService::parseHubList(list, ManualLookupService::kDefaultSslPorts);
        ASSERT_EQ(hubs.size(), 1u);
        EXPECT_TRUE(consentFor(list, hubs[0].host, static_cast<int32_t>(hubs[0].port)));
    }

    // Items the lookup skips made no connection, so nothing read into them
    // speaks for a server.
    struct Skipped {
        const char* list;
        const char* host;
        int32_t port;
    };
    const Skipped skipped[] = {
        {"hub1:0", "hub1", 0},
        {":7573", "", 7573},
    };
    for (const Skipped& s : skipped) {
        SCOPED_TRACE(s.list);
        EXPECT_TRUE(ManualLookupService::parseHubList(s.list, ManualLookupService::kDefaultSslPorts).empty());
        EXPECT_FALSE(consentFor(s.list, s.host, s.port));
    }
}

}  // namespace
