/*
 * Builds the client-state XML by walking the mirror's records in connection id order. Each record
 * with a snapshot becomes a "server" element holding its connection element, with the peer address
 * added as "ip", then one element per listed device. Each device element carries its serial-port
 * name when one is recorded, and the auto-use rule that covers it. autoUseOf tries the rule keys
 * from broadest to narrowest and reports the first one set, so a device covered by both the
 * all-rule and a port rule shows "all".
 */
#include "devices/ClientStateXML.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/XmlAttributes.h"
#include "devices/AutoUseKeys.h"

#include <tinyxml2.h>

namespace {
// True only for the exact text "1"; a key that is missing, empty or set to anything else such as
// "true" or "01" counts as off.
bool ruleOn(Application& application, const wxString& key)
{
    wxString value;
    application.queryConfigString(key, value);
    return value == "1";
}
}  // namespace

const char* ClientStateXML::autoUseOf(Application& application, const wxString& qualifier, const DeviceEvent& device)
{
    if (ruleOn(application, AutoUseKeys::kAll))
        return "all";
    if (ruleOn(application, AutoUseKeys::hub(qualifier)))
        return "server";
    if (ruleOn(application, AutoUseKeys::devicePort(qualifier, device.idProduct, device.idVendor, device.address)))
        return "devicePort";
    if (ruleOn(application, AutoUseKeys::device(qualifier, device.idProduct, device.idVendor)))
        return "device";
    if (ruleOn(application, AutoUseKeys::port(qualifier, device.address)))
        return "port";
    return "not-set";
}

wxString ClientStateXML::document(const ConnectionMirror::StateMap& states, Application& application,
                                  const Qualifying& qualifying)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* state = doc.NewElement("state");
    doc.InsertEndChild(state);
    for (const auto& entry : states) {
        const ConnectionState& record = *entry.second;
        // Records without a snapshot are skipped, since the connection element and the qualifier
        // both come from it.
        if (!record.event)
            continue;
        const ConnectionEvent& connection = *record.event;
        tinyxml2::XMLElement* server = doc.NewElement("server");
        state->InsertEndChild(server);
        tinyxml2::XMLElement* element = connection.buildConnectionElement(doc);
        XmlAttributes::text(*element, "ip", application.getConnectionIPAsString(connection.connectionId));
        server->InsertEndChild(element);

        // Worked out once per connection and shared by the rule checks of all its devices.
        const wxString qualifier =
            AutoUseKeys::serverQualifier(connection.serverName, connection.serverSerial, connection.interfaceName,
                                         qualifying.byName, qualifying.byInterface);
        for (const DeviceEvent& device : record.devices) {
            tinyxml2::XMLElement* d = device.buildDeviceElement(doc);
            // Only devices with a recorded serial-port name get the comPortName attribute.
            if (const wxString* port = record.comPortName(device.address))
                XmlAttributes::text(*d, "comPortName", *port);
            d->SetAttribute("autoUse", autoUseOf(application, qualifier, device));
            server->InsertEndChild(d);
        }
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // The printer's text is UTF-8, so it is converted as UTF-8 rather than through the current
    // locale.
    return wxString::FromUTF8(printer.CStr());
}
