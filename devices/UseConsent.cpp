#include "devices/UseConsent.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/HubText.h"
#include "devices/AutoUseRules.h"

UseConsent::UseConsent(Application& config, AutoUseRules& rules) : config_(config), rules_(rules) {}

std::optional<Asker> UseConsent::askerOf(const DeviceEvent& device, const ConnectionEvent& connection)
{
    const std::optional<Asker> rule = rules_.coveringAsker(rules_.qualifierOf(connection), device);
    if (rule && rule->isInstance())
        return Asker::instance();
    // Only the manual lookup's own connections: a dial-in's port is its
    // source port, which the peer chooses. A hub another user added is
    // theirs whether or not it speaks TLS.
    if (connection.manualHub &&
        hubListNames(config_.readConfigString(kManualHubsKey, ""), connection.host, connection.port)) {
        wxString owner;
        config_.queryConfigString(hubOwnerKey(connection.host, connection.port), owner);
        return Asker::fromOwnerText(owner);
    }
    if (connection.secure)
        return Asker::instance();
    return rule;
}
