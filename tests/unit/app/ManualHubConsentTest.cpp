// A server the user listed as a manual hub may ask this client to use its
// devices. The consent check must read the hub list as the manual lookup read
// it when it made the connection.
#include "core/ConnectionEvent.h"
#include "core/HubText.h"
#include "devices/UseConsent.h"
#include "discovery/ManualLookupService.h"

#include "DeviceUseWorld.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

std::optional<Asker> askerFor(const char* list, const wxString& host, int32_t port,
                              const std::map<std::string, std::string>& more = {}, bool secure = false)
{
    DeviceUseWorld world;
    world.config.writeConfigString(ManualLookupService::kHubsKey, list);
    for (const auto& [key, value] : more)
        world.config.writeConfigString(key, value);
    ConnectionEvent server = DeviceUseWorld::server();
    server.host = host;
    server.port = port;
    server.manualHub = true;
    server.secure = secure;
    world.add(server, {DeviceUseWorld::device()});
    return UseConsent(world.config, world.rules).askerOf(DeviceUseWorld::device(), server);
}

bool consentFor(const char* list, const wxString& host, int32_t port)
{
    return askerFor(list, host, port).has_value();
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

// The server's use request is the request of whoever added its hub (kept
// beside the list; an entry without one is root's, as every entry made
// before owners were), unless a rule of root's covers the device.
TEST(ManualHubConsent, TheServersRequestIsTheRequestOfWhoeverAddedTheHub)
{
    const wxString owner = hubOwnerKey("hub1", 7573);
    EXPECT_EQ(owner, "/ManualHubOwner/hub1_3a7573");
    const struct {
        const char* name;
        std::map<std::string, std::string> more;
        Asker asker;
        bool secure = false;
    } cases[] = {
        {"an entry from before owners", {}, Asker::instance()},
        {"root's entry", {{owner.ToStdString(), ""}}, Asker::instance()},
        {"another user's entry", {{owner.ToStdString(), "user 1000"}}, Asker::user(1000)},
        {"an owner that cannot be read", {{owner.ToStdString(), "user"}}, Asker::unknown()},
        {"another user's entry, root's rule covers it", {{owner.ToStdString(), "user 1000"}, {kHub, "1"}},
         Asker::instance()},
        {"another user's entry, another user's rule",
         {{owner.ToStdString(), "user 1000"}, {kHub, "1"}, {"/AutoShareOwner/lab", "user 1001"}}, Asker::user(1000)},
        // The server's certificate says who it is, not who added it.
        {"another user's entry, over TLS", {{owner.ToStdString(), "user 1000"}}, Asker::user(1000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(askerFor("Hub1:7573", "hub1", 7573, c.more, c.secure), c.asker);
    }
}

}  // namespace
