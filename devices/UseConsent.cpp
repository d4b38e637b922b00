#include "devices/UseConsent.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/HubText.h"
#include "devices/AutoUseRules.h"

namespace {
const char* const kManualHubsKey = "/Settings/ManualHubs";
}  // namespace

UseConsent::UseConsent(Application& config, AutoUseRules& rules) : config_(config), rules_(rules) {}

bool UseConsent::given(const DeviceEvent& device, const ConnectionEvent& connection)
{
    if (connection.secure)
        return true;
    // Only the manual lookup's own connections: a dial-in's port is its
    // source port, which the peer chooses.
    if (connection.manualHub &&
        hubListNames(config_.readConfigString(kManualHubsKey, ""), connection.host, connection.port))
        return true;
    return rules_.readKeys(rules_.qualifierOf(connection), device).anyOn();
}
