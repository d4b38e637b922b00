#include "ipc/IPCRequestDispatcher.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClearAutoUsePayload.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LocalApplication.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "devices/DeviceListText.h"
#include "ipc/IPCServer.h"
#include "ipc/ListenFor.h"

#include <tinyxml2.h>

#include <wx/time.h>
#include <wx/tokenzr.h>

namespace {
const char* const kPermissionDenied = "ERROR: Permission denied";

// A configuration key as the store resolves it: relative to the root,
// "." and ".." taken away, empty segments dropped; lower case, since the
// check must not be avoided by the spelling.
wxString canonicalKey(const wxString& key)
{
    std::vector<wxString> parts;
    wxStringTokenizer tokens(key, "/", wxTOKEN_STRTOK);
    while (tokens.HasMoreTokens()) {
        wxString part = tokens.GetNextToken();
        if (part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    wxString result;
    for (const wxString& part : parts)
        result += "/" + part;
    return result.Lower();
}

bool isWrite(const wxString& command)
{
    return command == "CONFIG_WRITE_STRING" || command == "CONFIG_WRITE_BOOL" || command == "CONFIG_WRITE_INT";
}

bool trueText(const wxString& text)
{
    return text == "TRUE" || text == "1";
}

void postQualified(int id, uint32_t address, uint16_t connectionId)
{
    QualifiedAddressPayload payload;
    payload.address = address;
    payload.connectionId = connectionId;
    eventbus::postPayload(id, payload);
}

template <class T>
void postDeserialized(wxThreadEvent* event, const wxString& xml)
{
    T payload;
    payload.deserialize(xml);
    event->SetPayload(payload);
}
}  // namespace

IPCRequestDispatcher::IPCRequestDispatcher(LocalApplication& application, IPCServer& server_)
    : app(application), server(server_)
{
}

bool IPCRequestDispatcher::needsPrivilege(const ControlRequest& request)
{
    const wxString& command = request.command;
    if (command == "EVT" || command == "DELETE_CONFIG_ON_EXIT")
        return true;
    if (isWrite(command)) {
        const wxString key = canonicalKey(request.arg(0));
        return key.StartsWith("/events/") || key == "/general/sslcafile" || key == "/general/sslclientcert" ||
               key == "/general/presavedpasswords";
    }
    if (command == "CONFIG_READ_STRING")
        return canonicalKey(request.arg(0)) == "/general/presavedpasswords";
    if (command == "CUSTOM EVENT") {
        wxString text = request.arg(1);
        return text.Trim(false).Upper().StartsWith("ONCLIENT");
    }
    return false;
}

bool IPCRequestDispatcher::isRefusedEventId(int id)
{
    switch (id) {
    case ID_STOP_CONNECTION_MANAGER:
    case ID_CONNECTION_MANAGER_STOPPED:
    case ID_APP_CLEANUP:
    case ID_STOP_CLIENT_DRIVER:
    case ID_GET_PASSWORD:
    case ID_IPC_REQUEST:
    case ID_CREATE_PROTOCOL_HANDLER:
        return true;
    default:
        return false;
    }
}

// ---- mirror views ------------------------------------------------------------

bool IPCRequestDispatcher::findConnectionIdByHostName(const wxString& hostName, uint16_t& connectionId) const
{
    return app.connectionMirror().connectionIdByHostName(hostName, connectionId);
}

wxString IPCRequestDispatcher::deviceListText() const
{
    DeviceListText::Qualifying qualifying;
    qualifying.byName = app.qualifyingByName();
    qualifying.byInterface = app.qualifyingByInterface();
    return DeviceListText::deviceList(app.connectionMirror(), app, qualifying);
}

wxString IPCRequestDispatcher::clientStateXML() const
{
    return app.getClientStateXML();
}

wxString IPCRequestDispatcher::deviceInfoText(uint32_t address, uint16_t connectionId) const
{
    return DeviceListText::deviceInfo(app.connectionMirror(), address, connectionId);
}

wxString IPCRequestDispatcher::serverInfoText(const wxString& serverName) const
{
    return DeviceListText::serverInfo(app.connectionMirror(), app, serverName, wxGetUTCTime());
}

// ---- helpers ------------------------------------------------------------------

bool IPCRequestDispatcher::parseQualifiedAddress(const wxString& text, uint32_t& address,
                                                 uint16_t& connectionId) const
{
    if (text.find('.') != wxString::npos) {
        wxString host;
        uint32_t deviceAddress = 0;
        uint16_t id = 0;
        if (!splitHostAddress(text, host, deviceAddress) || !findConnectionIdByHostName(host, id))
            return false;
        address = deviceAddress;
        connectionId = id;
        return true;
    }
    return parseNumericAddress(text, address, connectionId);
}

void IPCRequestDispatcher::postHub(const wxString& text, bool add)
{
    if (isLumenoId(text)) {
        StringPayload payload;
        payload.string = text;
        eventbus::postPayload(add ? ID_ADD_MANUAL_LUMENO_HUB : ID_REMOVE_MANUAL_LUMENO_HUB, payload);
        return;
    }
    HostPort hp = parseHostPort(text);
    HostPortPayload payload;
    payload.host = hp.host;
    payload.port = hp.port;
    eventbus::postPayload(add ? ID_ADD_MANUAL_HUB : ID_REMOVE_MANUAL_HUB, payload);
}

// The state word, or with describeAction the word for what a toggle would do.
wxString IPCRequestDispatcher::onOff(const char* key, bool def, bool describeAction) const
{
    bool on = app.readConfigBool(key, def);
    return (on != describeAction) ? "on" : "off";
}

wxString IPCRequestDispatcher::helpText() const
{
    struct Entry {
        wxString description;
        const char* usage;
    };
    const Entry entries[] = {
        {"List devices", "\"LIST\""},
        {"Get the detailed full client state as an XML Document", "GET CLIENT STATE"},
        {"Use a device", "\"USE,<address>[,password]\""},
        {"Stop using a device", "\"STOP USING,<address>\""},
        {"Stop using all devices on all clients", "\"STOP USING ALL[,<address>[:port] | <Lumeno address>]\""},
        {"Stop using all devices just for this client", "\"STOP USING ALL LOCAL\""},
        {"Device Information", "\"DEVICE INFO,<address>\""},
        {"Server Information", "\"SERVER INFO,<server name>\""},
        {"Set device nickname", "\"DEVICE RENAME,<address>,<nickname>\""},
        {"Rename server", "\"SERVER RENAME,<hubaddress:port>,<new name>\""},
        {wxString::Format("Turn auto-use all devices %s", onOff("/AutoShare/All", false, true)), "\"AUTO USE ALL\""},
        {"Turn Auto-use all devices on this hub on/off", "\"AUTO USE HUB,<server name>\""},
        {"Turn Auto-use any device on this port on/off", "\"AUTO USE PORT,<address>\""},
        {"Turn Auto-use this device on any port on/off", "\"AUTO USE DEVICE,<address>\""},
        {"Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\""},
        {"Clear all auto-use settings", "\"AUTO USE CLEAR ALL\""},
        {"Specify server to connect to", "\"MANUAL HUB ADD,<address>[:port] | <Lumeno address>\""},
        {"Remove a manually specified hub", "\"MANUAL HUB REMOVE,<address>[:port] | <Lumeno address>\""},
        {"Remove all manually specified hubs", "\"MANUAL HUB REMOVE ALL\""},
        {"List all reverse clients", "\"LIST REVERSE,<server serial>\""},
        {"List manually specified hubs", "\"MANUAL HUB LIST\""},
        {"Clear client log", "\"CLEAR LOG\""},
        {"Set a custom device event", "\"CUSTOM EVENT,<address>,<event>\""},
        {wxString::Format("Turn auto-find %s", onOff("/General/AutoFind", app.autoFindDefaultValue(), true)),
         "\"AUTOFIND\""},
        {wxString::Format("Turn reverse lookup %s", onOff("/General/ReverseLookup", false, true)), "\"REVERSE\""},
        {wxString::Format("Turn reverse SSL lookup %s", onOff("/General/SSLReverseLookup", false, true)),
         "\"SSLREVERSE\""},
        {"Shutdown the client", "\"EXIT\""},
        {"Help", "\"HELP\""},
    };
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kDisplayName, kVersionText);
    for (const Entry& entry : entries)
        text += wxString::Format("%s:\n    %s\n", entry.description, entry.usage);
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", app.programPath());
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", app.programPath());
    return text;
}

wxString IPCRequestDispatcher::listText() const
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kDisplayName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += deviceListText();
    text += wxString::Format("\nAuto-Find currently %s\n", onOff("/General/AutoFind", app.autoFindDefaultValue(), false));
    text += wxString::Format("Auto-Use All currently %s\n", onOff("/AutoShare/All", false, false));
    text += wxString::Format("Reverse Lookup currently %s\n", onOff("/General/ReverseLookup", false, false));
    text += wxString::Format("Reverse SSL Lookup currently %s\n", onOff("/General/SSLReverseLookup", false, false));
    text += wxString::Format("%s %s running as a service", kDisplayName, server.isDaemonServer() ? "is" : "not");
    return text;
}

wxString IPCRequestDispatcher::runConfigRequest(const ControlRequest& r, bool privileged)
{
    const wxString& c = r.command;
    const wxString key = r.arg(0);
    if (isWrite(c) && !privileged) {
        // Bounds what any local user can make the instance hold and save.
        const size_t bytes = key.utf8_str().length() + r.afterSecondComma.utf8_str().length();
        if (bytes > kMaxUnprivilegedWriteBytes)
            return "ERROR: Value too long";
        if (app.configStore().fileBytes() + bytes > kMaxConfigFileBytes)
            return "ERROR: Configuration file full";
    }
    if (c == "CONFIG_WRITE_STRING") {
        app.writeConfigString(key, r.afterSecondComma);
        return "OK";
    }
    if (c == "CONFIG_WRITE_BOOL") {
        app.writeConfigBool(key, trueText(r.arg(1)));
        return "OK";
    }
    if (c == "CONFIG_WRITE_INT") {
        app.writeConfigInt(key, static_cast<int>(leadingNumber(r.arg(1))), trueText(r.arg(2)));
        return "OK";
    }
    if (c == "CONFIG_READ_STRING")
        return app.readConfigString(key, r.hasArg(1) ? r.afterSecondComma : wxString());
    if (c == "CONFIG_READ_LONG" || c == "CONFIG_READ_INT")
        return wxString::Format("%ld", app.readConfigLong(key, leadingNumber(r.arg(1))));
    // CONFIG_READ_BOOL
    return app.readConfigBool(key, trueText(r.arg(1))) ? "TRUE" : "FALSE";
}

wxString IPCRequestDispatcher::runEvt(const ControlRequest& r)
{
    const wxString xml = r.afterFirstComma;
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    tinyxml2::XMLDocument doc;
    if (doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr)
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement* root = doc.RootElement();
    const char* idText = root->Attribute("eventId");
    const int id = idText != nullptr ? wxAtoi(wxString::FromUTF8(idText)) : 0;
    if (isRefusedEventId(id))
        return wxString::Format("ERROR: Event %d may not be posted", id);

    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    const wxString name = wxString::FromUTF8(root->Name());
    if (name == "QualifiedAddressPayload")
        postDeserialized<QualifiedAddressPayload>(event, xml);
    else if (name == "StringPayload")
        postDeserialized<StringPayload>(event, xml);
    else if (name == "IgnoreDevicePayload")
        postDeserialized<IgnoreDevicePayload>(event, xml);
    else if (name == "AddressConnIdStringPayload")
        postDeserialized<AddressConnIdStringPayload>(event, xml);
    else if (name == "SetDeviceNicknamePayload")
        postDeserialized<SetDeviceNicknamePayload>(event, xml);
    else if (name == "ToggleAutoUsePayload")
        postDeserialized<ToggleAutoUsePayload>(event, xml);
    else if (name == "RenameServerPayload")
        postDeserialized<RenameServerPayload>(event, xml);
    else if (name == "HostPortPayload")
        postDeserialized<HostPortPayload>(event, xml);
    else if (name == "ReversePayload")
        postDeserialized<ReversePayload>(event, xml);
    eventbus::queue(event);
    return "OK";
}

// ---- the command table -------------------------------------------------------------

wxString IPCRequestDispatcher::dispatch(const wxString& requestText, bool privileged, ListenFor*& waiter)
{
    waiter = nullptr;
    const ControlRequest r = parseControlRequest(requestText);
    const wxString& c = r.command;
    if (!privileged && needsPrivilege(r))
        return kPermissionDenied;

    uint32_t address = 0;
    uint16_t connectionId = 0;
    auto addressOk = [&]() { return parseQualifiedAddress(r.arg(0), address, connectionId); };

    if (c == "USE") {
        if (!addressOk())
            return "ERROR: Invalid address";
        waiter = server.registerListenFor(address, connectionId, ListenFor::Mode::InUseByThisClient);
        if (r.arg(1).empty())
            postQualified(ID_USE_DEVICE, address, connectionId);
        else
            eventbus::postPayload(ID_SEND_DEVICE_PASSWORD, AddressConnIdStringPayload(address, connectionId, r.arg(1)));
        return "OK";
    }
    if (c == "EXIT") {
        AppExitRequestPayload payload;
        payload.askIfBusy = false;
        eventbus::postPayload(ID_APP_EXIT_REQUEST, payload);
        return "OK";
    }
    if (c == "STOP USING") {
        if (!addressOk())
            return "ERROR: invalid address";
        waiter = server.registerListenFor(address, connectionId, ListenFor::Mode::NotInUse);
        postQualified(ID_STOP_USING_DEVICE, address, connectionId);
        return "OK";
    }
    if (c == "STOP USING ALL") {
        StringPayload payload;
        payload.string = r.arg(0);
        eventbus::postPayload(ID_STOP_USING_ALL, payload);
        return "OK";
    }
    if (c == "STOP USING ALL LOCAL") {
        eventbus::post(ID_STOP_USING_ALL_LOCAL);
        return "OK";
    }
    if (c == "DEVICE RENAME") {
        if (!addressOk())
            return "ERROR: Invalid address";
        eventbus::postPayload(ID_RENAME_DEVICE, AddressConnIdStringPayload(address, connectionId, r.arg(1)));
        return "OK";
    }
    if (c == "DEVICE INFO") {
        if (!addressOk())
            return "ERROR: invalid address";
        return deviceInfoText(address, connectionId);
    }
    if (c == "LIST")
        return listText();
    if (c == "GET CLIENT STATE")
        return clientStateXML();
    if (c == "HELP")
        return helpText();
    if (c == "IS SERVICE")
        return server.isDaemonServer() ? "TRUE" : "FALSE";
    if (c == "SHOW") {
        eventbus::post(ID_SHOW_MAIN_WINDOW);
        return "OK";
    }
    if (c == "AUTOFIND") {
        eventbus::post(ID_TOGGLE_AUTO_FIND);
        return "OK";
    }
    if (c == "CLEAR LOG") {
        eventbus::post(ID_CLEAR_LOG);
        return "OK";
    }
    if (c == "REVERSE" || c == "REVERSE ON" || c == "REVERSE OFF" || c == "SSLREVERSE" || c == "SSLREVERSE ON" ||
        c == "SSLREVERSE OFF") {
        const bool ssl = c.StartsWith("SSL");
        const int id = ssl ? ID_TOGGLE_SSL_REVERSE_LOOKUP : ID_TOGGLE_REVERSE_LOOKUP;
        const char* key = ssl ? "/General/SSLReverseLookup" : "/General/ReverseLookup";
        bool post = true;
        if (c.EndsWith(" ON"))
            post = !app.readConfigBool(key, false);
        else if (c.EndsWith(" OFF"))
            post = app.readConfigBool(key, false);
        if (post)
            eventbus::post(id);
        return "OK";
    }
    if (c == "AUTO USE ALL") {
        eventbus::post(ID_TOGGLE_AUTO_USE_ALL);
        return "OK";
    }
    if (c == "AUTO USE HUB") {
        wxString name = r.arg(0);
        eventbus::postString(ID_REQUEST_AUTO_USE_HUB, name.Trim(true).Trim(false));
        return "OK";
    }
    if (c == "AUTO USE PORT" || c == "AUTO USE DEVICE" || c == "AUTO USE DEVICE PORT") {
        if (!addressOk())
            return "ERROR: Invalid address";
        const int id = c == "AUTO USE PORT"     ? ID_REQUEST_AUTO_USE_PORT
                       : c == "AUTO USE DEVICE" ? ID_REQUEST_AUTO_USE_DEVICE
                                                : ID_REQUEST_AUTO_USE_DEVICE_PORT;
        postQualified(id, address, connectionId);
        return "OK";
    }
    if (c == "AUTO USE CLEAR ALL") {
        ClearAutoUsePayload payload;
        payload.pattern = "*";
        eventbus::postPayload(ID_CLEAR_AUTO_USE, payload);
        return "OK";
    }
    if (c == "MANUAL HUB ADD" || c == "MANUAL HUB REMOVE") {
        wxString hub = r.arg(0);
        postHub(hub.Trim(true).Trim(false), c == "MANUAL HUB ADD");
        return "OK";
    }
    if (c == "MANUAL HUB REMOVE ALL" || c == "MANUAL HUB LIST") {
        const std::vector<wxString> hubs = splitFields(app.readConfigString("/Settings/ManualHubs", ""));
        wxString text;
        for (const wxString& entry : hubs) {
            if (c == "MANUAL HUB LIST") {
                text += entry + "\n";
            } else if (isLumenoId(entry)) {
                StringPayload payload;
                payload.string = entry;
                eventbus::postPayload(ID_REMOVE_MANUAL_LUMENO_HUB, payload);
            } else {
                HostPort hp = parseHubListEntry(entry);
                HostPortPayload payload;
                payload.host = hp.host;
                payload.port = hp.port;
                eventbus::postPayload(ID_REMOVE_MANUAL_HUB, payload);
            }
        }
        return c == "MANUAL HUB LIST" ? text : wxString("OK");
    }
    if (c == "LIST REVERSE") {
        waiter = server.registerSerialListenFor(r.arg(0));
        StringPayload payload;
        payload.string = r.arg(0);
        eventbus::postPayload(ID_LIST_REVERSE_CLIENTS, payload);
        return wxString();
    }
    if (c == "CUSTOM EVENT") {
        if (!addressOk())
            return "ERROR: Invalid address";
        eventbus::postPayload(ID_CUSTOM_EVENT, AddressConnIdStringPayload(address, connectionId, r.arg(1)));
        return "OK";
    }
    if (c == "SERVER INFO") {
        wxString name = r.arg(0);
        return serverInfoText(name.Trim(true).Trim(false));
    }
    if (c == "SERVER RENAME") {
        const wxString hostPort = r.arg(0);
        RenameServerByHostnamePortEvent rename;
        size_t colon = hostPort.rfind(':');
        rename.host = colon == wxString::npos ? wxString() : hostPort.substr(0, colon);
        rename.port = static_cast<int32_t>(leadingNumber(colon == wxString::npos ? hostPort : hostPort.substr(colon + 1)));
        rename.serverName = r.arg(1);
        eventbus::postPayload(ID_RENAME_SERVER_BY_HOST_PORT, rename);
        return "OK";
    }
    if (c == "VERSION")
        return kVersionText;
    if (c.StartsWith("CONFIG_WRITE_") || c.StartsWith("CONFIG_READ_")) {
        if (isWrite(c) || c == "CONFIG_READ_STRING" || c == "CONFIG_READ_LONG" || c == "CONFIG_READ_INT" ||
            c == "CONFIG_READ_BOOL")
            return runConfigRequest(r, privileged);
    }
    if (c == "EVT")
        return runEvt(r);
    if (c == "GET_CONNECTION_IP_AS_STRING")
        return app.getConnectionIPAsString(static_cast<uint16_t>(leadingNumber(r.arg(0))));
    if (c == "GET_SSL_PEER_INFO_STRING")
        return app.getSSLPeerInfoString(static_cast<uint16_t>(leadingNumber(r.arg(0))));
    if (c == "DELETE_CONFIG_ON_EXIT") {
        app.setDeleteConfigOnExit(true);
        return "OK";
    }
    return wxString::Format("ERROR: Unknown IPC request \"%s\"", requestText);
}
