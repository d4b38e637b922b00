/*
 * Builds the plain-text answers of the control requests from the connection mirror: a device tree
 * with auto-use marks, one device's details and one server's details. Each public builder holds
 * the mirror's mutex for its whole read, so connections and devices stay fixed while a text is put
 * together. Device names come from addressText, which prefers the server's host name and otherwise
 * packs connection id and address into one number. Auto-use marks are read from configuration keys
 * that AutoUseKeys builds with the same server qualifier the rules use.
 */
#include "devices/DeviceListText.h"

#include "core/Application.h"
#include "core/StateBits.h"
#include "devices/AutoUseKeys.h"
#include "devices/ConnectionMirror.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

const size_t kMaxHostBytes = 255;

// The host name, at most 255 bytes of UTF-8, cut only between characters.
wxString hostNameText(const wxString& hostname)
{
    // Names of 255 bytes or fewer come back unchanged. For a 300-byte name whose character
    // starting at byte 254 spills into byte 255, the loop backs off to 254, so that character is
    // dropped whole rather than cut in half.
    const wxScopedCharBuffer utf8 = hostname.utf8_str();
    size_t length = utf8.length();
    if (length <= kMaxHostBytes)
        return hostname;
    length = kMaxHostBytes;
    // A byte of the form 10xxxxxx continues a character, so the cut moves left until it sits on a
    // character's first byte; data()[length] is in range here because the buffer is longer than
    // 255 bytes.
    while (length > 0 && (static_cast<unsigned char>(utf8.data()[length]) & 0xC0) == 0x80)
        --length;
    return wxString::FromUTF8(utf8.data(), length);
}

bool isOn(Application& application, const wxString& key)
{
    // value starts empty, so a key that the query leaves unset reads as off; only the exact text
    // "1" counts as on.
    wxString value;
    application.queryConfigString(key, value);
    return value == "1";
}

}  // namespace

wxString DeviceListText::addressText(const ConnectionEvent& connection, const DeviceEvent& device)
{
    // The dotted form, such as "hub.5", is used whenever the host name is not empty.
    const wxString host = connection.hostname.empty() ? wxString() : hostNameText(connection.hostname);
    if (!host.empty())
        return wxString::Format("%s.%u", host, device.address);
    // The connection id fills the upper 32 bits: connection 3 with address 5 gives 3 * 4294967296
    // + 5 = 12884901893, so equal addresses on different connections still give different names.
    const unsigned long long number = (static_cast<unsigned long long>(device.connectionId) << 32) | device.address;
    return wxString::Format("%llu", number);
}

wxString DeviceListText::userAddress(const DeviceEvent& device)
{
    char text[INET6_ADDRSTRLEN] = "";
    const auto& ip4 = device.boundConnectionIp;
    // An all-zero IPv4 field means the using client is known only by its IPv6 bytes.
    const bool hasIp4 = std::any_of(ip4.begin(), ip4.end(), [](uint8_t b) { return b != 0; });
    if (hasIp4)
        inet_ntop(AF_INET, ip4.data(), text, sizeof text);
    else
        inet_ntop(AF_INET6, device.boundConnectionIp6.data(), text, sizeof text);
    return wxString(text);
}

wxString DeviceListText::inUseText(const DeviceEvent& device)
{
    // The connection check comes before the hide flag, so this client's own use is never shown as
    // someone's.
    if (device.clientId.empty())
        return wxString();
    if (device.connectionUUID == device.boundConnectionUUID)
        return "(In-use by you)";
    if (device.hideClientInfo)
        return "(In-use by someone)";
    return "(In-use by:" + device.clientId + wxString::Format(" at %s)", userAddress(device));
}

wxString DeviceListText::deviceList(ConnectionMirror& mirror, Application& application, const Qualifying& qualifying)
{
    wxString text;
    // Held through the whole walk, configuration reads included, so the tree reflects one state of
    // the mirror; connections without an event are left out together with their devices.
    ThreadOwnedMutex::Locker lock(mirror.mutex());
    for (const auto& entry : mirror.states()) {
        const ConnectionState& record = *entry.second;
        if (!record.event)
            continue;
        const ConnectionEvent& c = *record.event;
        const wxString q =
            AutoUseKeys::serverQualifier(c.serverName, c.serverSerial, c.interfaceName, qualifying.byName,
                                         qualifying.byInterface);
        const bool hubOn = isOn(application, AutoUseKeys::hub(q));
        text += wxString::Format("%s (%s:%d) %s\n", c.serverName, c.hostname.empty() ? c.host : c.hostname, c.port,
                                 hubOn ? "*" : "");
        for (const DeviceEvent& d : record.devices) {
            // Every key is read, as a rule may be switched while the list is made.
            const bool devicePortOn = isOn(application, AutoUseKeys::devicePort(q, d.idProduct, d.idVendor, d.address));
            const bool deviceOn = isOn(application, AutoUseKeys::device(q, d.idProduct, d.idVendor));
            const bool portOn = isOn(application, AutoUseKeys::port(q, d.address));
            const bool deviceHubOn = isOn(application, AutoUseKeys::hub(q));
            const bool allOn = isOn(application, AutoUseKeys::kAll);
            // A device is starred when any rule covering it is on: its product at its port, its
            // product anywhere, its port, its hub, or all devices.
            const bool marked = devicePortOn || deviceOn || portOn || deviceHubOn || allOn;
            // Null when no COM port is recorded for the address, and then the parenthesised name
            // is left out.
            const wxString* comPort = record.comPortName(d.address);
            text += wxString::Format("  %s--> %s%s (%s) %s\n", marked ? "*" : " ",
                                     comPort != nullptr ? "(" + *comPort + ") " : wxString(),
                                     d.nickname.empty() ? d.product : d.nickname, addressText(c, d), inUseText(d));
        }
    }
    return text;
}

wxString DeviceListText::deviceInfo(ConnectionMirror& mirror, uint32_t address, uint16_t connectionId)
{
    ThreadOwnedMutex::Locker lock(mirror.mutex());
    const ConnectionState* record = mirror.find(connectionId);
    const DeviceEvent* d = record != nullptr ? record->findDevice(address, connectionId) : nullptr;
    if (d == nullptr || !record->event)
        return wxString();
    wxString text;
    text += wxString::Format("ADDRESS: %s\n", addressText(*record->event, *d));
    text += wxString::Format("VENDOR: %s\n", d->vendor);
    // Four hex digits, zero-padded: an id of 0x1a prints as "0x001a".
    text += wxString::Format("VENDOR ID: 0x%04x\n", d->idVendor);
    text += wxString::Format("PRODUCT: %s\n", d->product);
    text += wxString::Format("PRODUCT ID: 0x%04x\n", d->idProduct);
    if (!d->deviceSerial.empty())
        text += wxString::Format("SERIAL: %s\n", d->deviceSerial);
    if (!d->nickname.empty())
        text += wxString::Format("NICKNAME: %s\n", d->nickname);
    text += "IN USE BY: ";
    // Same order as inUseText: no client, another client hidden, another client shown with address
    // and host name when known, then this client.
    if (d->clientId.empty())
        text += "NO ONE\n";
    else if (d->connectionUUID != d->boundConnectionUUID && d->hideClientInfo)
        text += "SOMEONE";
    else if (d->connectionUUID != d->boundConnectionUUID)
        text += wxString::Format("%s AT %s%s\n", d->clientId, userAddress(*d),
                                 d->boundClientHostname.empty() ? wxString()
                                                                : wxString::Format(" (%s)", d->boundClientHostname));
    else
        text += "YOU\n";
    return text;
}

wxString DeviceListText::serverInfo(ConnectionMirror& mirror, Application& application, const wxString& serverName,
                                    long now)
{
    ThreadOwnedMutex::Locker lock(mirror.mutex());
    const ConnectionState* record = mirror.findByServerName(serverName);
    if (record == nullptr)
        return wxString();
    const ConnectionEvent& c = *record->event;
    const wxString error = c.error ? " (error)" : "";
    wxString state;
    // Started reads Connected, Connecting reads Connecting, and any other state reads Logged in;
    // the error flag adds " (error)" to each of them.
    if (c.state == bits(LinkState::Started))
        state = wxString::Format("Connected%s", error);
    else if (c.state == bits(LinkState::Connecting))
        state = wxString::Format("Connecting%s", error);
    else
        state = wxString::Format("Logged in%s", error);

    wxString text;
    text += wxString::Format("NAME: %s\n", c.serverName);
    text += wxString::Format("VERSION: %d.%d.%d\n", c.serverMajor, c.serverMinor, c.serverRevision);
    text += "STATE: " + state + "\n";
    const wxString certificate =
        c.secure ? " (" + application.getSSLPeerInfoString(c.connectionId) + ")" : wxString();
    text += wxString::Format("ADDRESS: %s%s (%s)\n", c.host, certificate,
                             application.getConnectionIPAsString(c.connectionId));
    text += wxString::Format("PORT: %d\n", c.port);
    // Elapsed seconds are now minus the connected time: now 1000 and connected at 940 give "60
    // sec". A connected time of zero leaves both this value and the serial number blank.
    text += wxString::Format("CONNECTED FOR: %s\n",
                             c.connectedTime != 0 ? wxString::Format("%ld sec", now - static_cast<long>(c.connectedTime))
                                                  : wxString());
    text += wxString::Format("CONNECTION ID: %u\n", c.connectionId);
    text += wxString::Format("INTERFACE: %s\n", c.interfaceName);
    text += wxString::Format("SERIAL NUMBER: %s\n", c.connectedTime != 0 ? wxString(c.serverSerial) : wxString());
    return text;
}
