#include "ipc/IPCRequestDispatcher.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConfigStore.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/HubText.h"
#include "core/ProductName.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/Application.h"
#include "core/ConfigEdits.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RuleRequest.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceListText.h"
#include "ipc/IPCHost.h"
#include "ipc/IPCServer.h"
#include "ipc/ListenFor.h"

#include <tinyxml2.h>

#include <wx/time.h>
#include <wx/tokenzr.h>

namespace {
const char* const kPermissionDenied = "ERROR: Permission denied";
const char* const kInvalidKey = "ERROR: Invalid configuration key";
const char* const kInvalidValue = "ERROR: Invalid configuration value";
const char* const kNotStarted = "ERROR: The lookup could not be started, see the log";
// Followed by the reason a service gave, such as "port 17600 is in use".
const char* const kNotStartedBecause = "ERROR: The lookup could not be started, ";

// A configuration key as the store resolves it: relative to the root,
// "." and ".." taken away, empty segments dropped. The privilege check and
// the store are both given this text.
wxString resolvedKey(const wxString& key)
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
    return result;
}

// The store compares names without regard to case, so the checks do too.
wxString comparedKey(const wxString& key)
{
    return resolvedKey(key).Lower();
}

// The keys a configuration write of another local user may set; the
// policy they follow is stated once, at the request table.
bool writableByAnyone(const wxString& comparedKey)
{
    static const char* const kKeys[] = {
        "/general/language",
        "/general/qualifynicknamebyserial",
    };
    for (const char* key : kKeys)
        if (comparedKey == key)
            return true;
    return false;
}

// Requests open to all whose handlers add entries to the file.
bool addsToConfiguration(const wxString& command)
{
    return command.StartsWith("AUTO USE") && command != "AUTO USE CLEAR ALL";
}

bool isConfigRequest(const wxString& command)
{
    return command.StartsWith("CONFIG_");
}

bool isWrite(const wxString& command)
{
    return command == "CONFIG_WRITE_STRING" || command == "CONFIG_WRITE_BOOL" || command == "CONFIG_WRITE_INT";
}

wxString notSavedAnswer(const wxString& reason)
{
    return reason.empty() ? wxString("ERROR: Configuration not saved")
                          : "ERROR: Configuration not saved: " + reason;
}

// The answer of a request whose change ran inside `watch`.
wxString changeAnswer(const ConfigStore::FailureWatch& watch)
{
    return watch.reason().empty() ? wxString("OK") : notSavedAnswer(watch.reason());
}

bool trueText(const wxString& text)
{
    return text == "TRUE" || text == "1";
}

template <class T>
void postDeserialized(wxThreadEvent* event, const wxString& xml)
{
    T payload;
    payload.deserialize(xml);
    event->SetPayload(payload);
}
}  // namespace

IPCRequestDispatcher::IPCRequestDispatcher(IPCHost& host, IPCServer& server)
    : host_(host), app_(host.application()), server_(server)
{
}

// ---- the request table -------------------------------------------------------------

// What other local users may do. The endpoints serve every local user; root
// and the instance's own user may make every request, and the table's
// privilege column holds everyone else to this policy:
// - Open to all (kAnyone): what a user of this machine does with the shared
//   devices and hubs. Reading state and settings, using and releasing
//   devices, adding and removing hubs, auto-use rules, names, the log. These
//   do change where the instance connects and which devices it uses by
//   itself, each through its own bounded handler (hub count and host
//   length, the file's size).
// - Root's (kPrivileged): what opens listeners on every address or starts
//   searches (the lookup switches and their on and off forms, all saved for
//   the next start), ends the instance for everyone (EXIT), reaches the
//   main loop past every handler's checks (EVT) or deletes the file.
// - By arguments (kByArguments): a configuration write is open to all only
//   for the display settings of writableByAnyone, since any other key could
//   set what the rows above guard, and whom the instance trusts or what it
//   runs; a read of the saved passwords, and a custom event that names a
//   client hook (it runs a command), are root's.
const std::vector<IPCRequestDispatcher::Command>& IPCRequestDispatcher::commands()
{
    using D = IPCRequestDispatcher;
    constexpr Privilege kAnyone = Privilege::Anyone;
    constexpr Privilege kByArguments = Privilege::ByArguments;
    constexpr Privilege kPrivileged = Privilege::Privileged;
    constexpr HelpToggle kNoToggle{nullptr, false};
    const char* const invalid = "ERROR: Invalid address";
    const char* const invalidLower = "ERROR: invalid address";
    // In HELP order; words without a description follow.
    static const std::vector<Command> table = {
        {"LIST", &D::runList, nullptr, kAnyone, "List devices", "\"LIST\"", kNoToggle},
        {"GET CLIENT STATE", &D::runGetClientState, nullptr, kAnyone,
         "Get the detailed full client state as an XML Document", "GET CLIENT STATE", kNoToggle},
        {"USE", &D::runUse, invalid, kAnyone, "Use a device", "\"USE,<address>[,password]\"", kNoToggle},
        {"STOP USING", &D::runStopUsing, invalidLower, kAnyone, "Stop using a device", "\"STOP USING,<address>\"",
         kNoToggle},
        {"STOP USING ALL", &D::runStopUsingAll, nullptr, kAnyone, "Stop using all devices on all clients",
         "\"STOP USING ALL[,<address>[:port] | <Lumeno address>]\"", kNoToggle},
        {"STOP USING ALL LOCAL", &D::runStopUsingAllLocal, nullptr, kAnyone,
         "Stop using all devices just for this client", "\"STOP USING ALL LOCAL\"", kNoToggle},
        {"DEVICE INFO", &D::runDeviceInfo, invalidLower, kAnyone, "Device Information", "\"DEVICE INFO,<address>\"",
         kNoToggle},
        {"SERVER INFO", &D::runServerInfo, nullptr, kAnyone, "Server Information", "\"SERVER INFO,<server name>\"",
         kNoToggle},
        {"DEVICE RENAME", &D::runDeviceRename, invalid, kAnyone, "Set device nickname",
         "\"DEVICE RENAME,<address>,<nickname>\"", kNoToggle},
        {"SERVER RENAME", &D::runServerRename, nullptr, kAnyone, "Rename server",
         "\"SERVER RENAME,<hubaddress:port>,<new name>\"", kNoToggle},
        {"AUTO USE ALL", &D::runChangeEvent, nullptr, kAnyone, "Turn auto-use all devices %s", "\"AUTO USE ALL\"",
         {"/AutoShare/All", false}, ID_TOGGLE_AUTO_USE_ALL},
        {"AUTO USE HUB", &D::runAutoUseHub, nullptr, kAnyone, "Turn Auto-use all devices on this hub on/off",
         "\"AUTO USE HUB,<server name>\"", kNoToggle},
        {"AUTO USE PORT", &D::runAutoUseDeviceRule, invalid, kAnyone, "Turn Auto-use any device on this port on/off",
         "\"AUTO USE PORT,<address>\"", kNoToggle, ID_REQUEST_AUTO_USE_PORT},
        {"AUTO USE DEVICE", &D::runAutoUseDeviceRule, invalid, kAnyone, "Turn Auto-use this device on any port on/off",
         "\"AUTO USE DEVICE,<address>\"", kNoToggle, ID_REQUEST_AUTO_USE_DEVICE},
        {"AUTO USE DEVICE PORT", &D::runAutoUseDeviceRule, invalid, kAnyone,
         "Turn Auto-use this device on this port on/off", "\"AUTO USE DEVICE PORT,<address>\"", kNoToggle,
         ID_REQUEST_AUTO_USE_DEVICE_PORT},
        {"AUTO USE CLEAR ALL", &D::runAutoUseClearAll, nullptr, kAnyone, "Clear all auto-use settings",
         "\"AUTO USE CLEAR ALL\"", kNoToggle},
        {"MANUAL HUB ADD", &D::runManualHubAddRemove, nullptr, kAnyone, "Specify server to connect to",
         "\"MANUAL HUB ADD,<address>[:port] | <Lumeno address>\"", kNoToggle},
        {"MANUAL HUB REMOVE", &D::runManualHubAddRemove, nullptr, kAnyone, "Remove a manually specified hub",
         "\"MANUAL HUB REMOVE,<address>[:port] | <Lumeno address>\"", kNoToggle},
        {"MANUAL HUB REMOVE ALL", &D::runManualHubRemoveAllOrList, nullptr, kAnyone, "Remove all manually specified hubs",
         "\"MANUAL HUB REMOVE ALL\"", kNoToggle},
        {"LIST REVERSE", &D::runListReverse, nullptr, kAnyone, "List all reverse clients",
         "\"LIST REVERSE,<server serial>\"", kNoToggle},
        {"MANUAL HUB LIST", &D::runManualHubRemoveAllOrList, nullptr, kAnyone, "List manually specified hubs",
         "\"MANUAL HUB LIST\"", kNoToggle},
        {"CLEAR LOG", &D::runPostEvent, nullptr, kAnyone, "Clear client log", "\"CLEAR LOG\"", kNoToggle, ID_CLEAR_LOG},
        {"CUSTOM EVENT", &D::runCustomEvent, invalid, kByArguments, "Set a custom device event",
         "\"CUSTOM EVENT,<address>,<event>\"", kNoToggle},
        {"AUTOFIND", &D::runLookupSwitch, nullptr, kPrivileged, "Turn auto-find %s", "\"AUTOFIND\"",
         {"/General/AutoFind", true}, ID_TOGGLE_AUTO_FIND},
        {"REVERSE", &D::runLookupSwitch, nullptr, kPrivileged, "Turn reverse lookup %s", "\"REVERSE\"",
         {"/General/ReverseLookup", false}, ID_TOGGLE_REVERSE_LOOKUP},
        {"SSLREVERSE", &D::runLookupSwitch, nullptr, kPrivileged, "Turn reverse SSL lookup %s", "\"SSLREVERSE\"",
         {"/General/SSLReverseLookup", false}, ID_TOGGLE_SSL_REVERSE_LOOKUP},
        {"EXIT", &D::runExit, nullptr, kPrivileged, "Shutdown the client", "\"EXIT\"", kNoToggle},
        {"HELP", &D::runHelp, nullptr, kAnyone, "Help", "\"HELP\"", kNoToggle},
        {"IS SERVICE", &D::runIsService, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"SHOW", &D::runShow, nullptr, kAnyone, nullptr, nullptr, kNoToggle, ID_SHOW_MAIN_WINDOW},
        {"REVERSE ON", &D::runLookupSwitch, nullptr, kPrivileged, nullptr, nullptr, kNoToggle,
         ID_TOGGLE_REVERSE_LOOKUP},
        {"REVERSE OFF", &D::runLookupSwitch, nullptr, kPrivileged, nullptr, nullptr, kNoToggle,
         ID_TOGGLE_REVERSE_LOOKUP},
        {"SSLREVERSE ON", &D::runLookupSwitch, nullptr, kPrivileged, nullptr, nullptr, kNoToggle,
         ID_TOGGLE_SSL_REVERSE_LOOKUP},
        {"SSLREVERSE OFF", &D::runLookupSwitch, nullptr, kPrivileged, nullptr, nullptr, kNoToggle,
         ID_TOGGLE_SSL_REVERSE_LOOKUP},
        {"VERSION", &D::runVersion, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"CONFIG_WRITE_STRING", &D::runConfigRequest, nullptr, kByArguments, nullptr, nullptr, kNoToggle},
        {"CONFIG_WRITE_BOOL", &D::runConfigRequest, nullptr, kByArguments, nullptr, nullptr, kNoToggle},
        {"CONFIG_WRITE_INT", &D::runConfigRequest, nullptr, kByArguments, nullptr, nullptr, kNoToggle},
        {"CONFIG_READ_STRING", &D::runConfigRequest, nullptr, kByArguments, nullptr, nullptr, kNoToggle},
        {"CONFIG_READ_LONG", &D::runConfigRequest, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"CONFIG_READ_INT", &D::runConfigRequest, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"CONFIG_READ_BOOL", &D::runConfigRequest, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"EVT", &D::runEvt, nullptr, Privilege::Privileged, nullptr, nullptr, kNoToggle},
        {"GET_CONNECTION_IP_AS_STRING", &D::runConnectionIp, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"GET_SSL_PEER_INFO_STRING", &D::runSslPeerInfo, nullptr, kAnyone, nullptr, nullptr, kNoToggle},
        {"DELETE_CONFIG_ON_EXIT", &D::runDeleteConfigOnExit, nullptr, Privilege::Privileged, nullptr, nullptr,
         kNoToggle},
    };
    return table;
}

const IPCRequestDispatcher::Command* IPCRequestDispatcher::findCommand(const wxString& word)
{
    for (const Command& command : commands())
        if (word == command.word)
            return &command;
    return nullptr;
}

bool IPCRequestDispatcher::needsPrivilege(const ControlRequest& request)
{
    const Command* command = findCommand(request.command);
    if (command == nullptr)
        return false;
    switch (command->privilege) {
    case Privilege::Anyone:
        return false;
    case Privilege::Privileged:
        return true;
    case Privilege::ByArguments:
        return argumentsNeedPrivilege(request);
    }
    return true;
}

// The by-arguments rows of the policy at the request table.
bool IPCRequestDispatcher::argumentsNeedPrivilege(const ControlRequest& request)
{
    const wxString& command = request.command;
    if (isWrite(command))
        return !writableByAnyone(comparedKey(request.arg(0)));
    if (command == "CONFIG_READ_STRING")
        return comparedKey(request.arg(0)) == "/general/presavedpasswords";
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
    return host_.connectionMirror().connectionIdByHostName(hostName, connectionId);
}

wxString IPCRequestDispatcher::deviceListText() const
{
    DeviceListText::Qualifying qualifying;
    qualifying.byName = host_.qualifyingByName();
    qualifying.byInterface = host_.qualifyingByInterface();
    return DeviceListText::deviceList(host_.connectionMirror(), app_, qualifying);
}

wxString IPCRequestDispatcher::clientStateXML() const
{
    return host_.getClientStateXML();
}

wxString IPCRequestDispatcher::deviceInfoText(uint32_t address, uint16_t connectionId) const
{
    return DeviceListText::deviceInfo(host_.connectionMirror(), address, connectionId);
}

wxString IPCRequestDispatcher::serverInfoText(const wxString& serverName) const
{
    return DeviceListText::serverInfo(host_.connectionMirror(), app_, serverName, wxGetUTCTime());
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

void IPCRequestDispatcher::changeHub(const wxString& text, bool add, const wxString& owner)
{
    if (isLumenoId(text)) {
        StringPayload payload;
        payload.string = text;
        eventbus::processPayload(add ? ID_ADD_MANUAL_LUMENO_HUB : ID_REMOVE_MANUAL_LUMENO_HUB, payload);
        return;
    }
    HostPort hp = parseHostPort(text);
    HostPortPayload payload;
    payload.host = hp.host;
    payload.port = hp.port;
    payload.owner = owner;
    eventbus::processPayload(add ? ID_ADD_MANUAL_HUB : ID_REMOVE_MANUAL_HUB, payload);
}

// The state word, or with describeAction the word for what a toggle would
// do. A lookup's state (switchId, its switch's event) is what runs.
wxString IPCRequestDispatcher::onOff(const char* key, bool def, bool describeAction, int switchId) const
{
    bool on = app_.readConfigBool(key, def);
    if (switchId != 0)
        on = lookupRuns(switchId, on);
    return (on != describeAction) ? "on" : "off";
}

wxString IPCRequestDispatcher::onOff(const Command& command, bool describeAction) const
{
    const HelpToggle& toggle = command.toggle;
    return onOff(toggle.key, toggle.autoFindDefault ? app_.autoFindDefaultValue() : false, describeAction,
                 command.handler == &IPCRequestDispatcher::runLookupSwitch ? command.event : 0);
}

// Without a switch to ask (a client that runs no lookups) the setting.
bool IPCRequestDispatcher::lookupRuns(int switchId, bool setting) const
{
    using Control = LookupStateControlEvent;
    wxThreadEvent event(wxEVT_THREAD, switchId);
    event.SetInt(Control::kSwitchQuery);
    eventbus::process(event);
    return event.GetInt() == Control::kSwitchQuery ? setting : event.GetInt() == Control::kSwitchOn;
}

wxString IPCRequestDispatcher::helpText() const
{
    wxString text = wxString::Format("\n%s (v%s) API commands (<> = required, [] = optional, | = OR):\n\n",
                                     kDisplayName, kVersionText);
    for (const Command& command : commands()) {
        if (command.helpDescription == nullptr)
            continue;
        const wxString description = command.toggle.key != nullptr
                                         ? wxString::Format(command.helpDescription, onOff(command, true))
                                         : wxString(command.helpDescription);
        text += wxString::Format("%s:\n    %s\n", description, command.helpUsage);
    }
    text += wxString::Format("\nE.g: To get a list of devices, %s -t \"LIST\"", host_.programPath());
    text += wxString::Format("\nE.g: Use a device, %s -t \"USE,QNAP.114\"", host_.programPath());
    return text;
}

wxString IPCRequestDispatcher::listText() const
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kDisplayName);
    text += "(Value in brackets = address, * = Auto-Use)\n\n";
    text += deviceListText();
    text += wxString::Format("\nAuto-Find currently %s\n",
                             onOff("/General/AutoFind", app_.autoFindDefaultValue(), false, ID_TOGGLE_AUTO_FIND));
    text += wxString::Format("Auto-Use All currently %s\n", onOff("/AutoShare/All", false, false));
    text += wxString::Format("Reverse Lookup currently %s\n",
                             onOff("/General/ReverseLookup", false, false, ID_TOGGLE_REVERSE_LOOKUP));
    text += wxString::Format("Reverse SSL Lookup currently %s\n",
                             onOff("/General/SSLReverseLookup", false, false, ID_TOGGLE_SSL_REVERSE_LOOKUP));
    text += wxString::Format("%s %s running as a service", kDisplayName, server_.isDaemonServer() ? "is" : "not");
    return text;
}

// ---- the handlers ---------------------------------------------------------------------

wxString IPCRequestDispatcher::runPostEvent(const Call& c)
{
    eventbus::post(c.event);
    return "OK";
}

// Requests that change the configuration run their change now, on this
// thread, inside a watch: the answer says whether the file took it (a
// change it did not take was taken back).
wxString IPCRequestDispatcher::runChangeEvent(const Call& c)
{
    ConfigStore::FailureWatch watch;
    // A rule it turns on is the asker's.
    eventbus::processPayload(c.event, RuleRequest(c.asker));
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::submitDeviceRequest(const Call& c, DeviceRequest request, int eventId)
{
    c.waiter = server_.registerAnswerWaiter();
    request.answerTags.push_back(c.waiter->requestTag);
    ConfigStore::FailureWatch watch;
    wxThreadEvent event(wxEVT_THREAD, eventId);
    event.SetPayload(request);
    eventbus::process(event);
    // A release whose auto-use rule the file did not let switch off is kept
    // (the rule would take the device again) and the answer says why.
    if (!watch.reason().empty()) {
        c.waiter.reset();
        return notSavedAnswer(watch.reason());
    }
    return "OK";
}

wxString IPCRequestDispatcher::runUse(const Call& c)
{
    const wxString password = c.request.arg(1);
    return submitDeviceRequest(c,
                               DeviceRequest(password.empty() ? DeviceRequest::Kind::Use
                                                              : DeviceRequest::Kind::UseWithPassword,
                                             c.asker, c.address, c.connectionId, password),
                               ID_USE_DEVICE);
}

wxString IPCRequestDispatcher::runExit(const Call&)
{
    AppExitRequestPayload payload;
    payload.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, payload);
    return "OK";
}

wxString IPCRequestDispatcher::runStopUsing(const Call& c)
{
    return submitDeviceRequest(c, DeviceRequest(DeviceRequest::Kind::Release, c.asker, c.address, c.connectionId),
                               ID_STOP_USING_DEVICE);
}

// Answered when accepted: each device's release has its own turn.
wxString IPCRequestDispatcher::runStopUsingAll(const Call& c)
{
    eventbus::postPayload(ID_STOP_USING_ALL,
                          DeviceRequest(DeviceRequest::Kind::ReleaseAll, c.asker, 0, 0, c.request.arg(0)));
    return "OK";
}

wxString IPCRequestDispatcher::runStopUsingAllLocal(const Call& c)
{
    eventbus::postPayload(ID_STOP_USING_ALL_LOCAL, DeviceRequest(DeviceRequest::Kind::ReleaseAllLocal, c.asker));
    return "OK";
}

wxString IPCRequestDispatcher::runDeviceRename(const Call& c)
{
    eventbus::postPayload(ID_RENAME_DEVICE, AddressConnIdStringPayload(c.address, c.connectionId, c.request.arg(1)));
    return "OK";
}

wxString IPCRequestDispatcher::runDeviceInfo(const Call& c)
{
    return deviceInfoText(c.address, c.connectionId);
}

wxString IPCRequestDispatcher::runList(const Call&)
{
    return listText();
}

wxString IPCRequestDispatcher::runGetClientState(const Call&)
{
    return clientStateXML();
}

wxString IPCRequestDispatcher::runHelp(const Call&)
{
    return helpText();
}

wxString IPCRequestDispatcher::runIsService(const Call&)
{
    return server_.isDaemonServer() ? "TRUE" : "FALSE";
}

// A starting instance hands over with SHOW; one on its way out cannot take
// over, so the new one waits for it to end and starts itself.
wxString IPCRequestDispatcher::runShow(const Call& c)
{
    if (host_.exiting())
        return "FAILED";
    return runPostEvent(c);
}

// AUTOFIND, REVERSE and SSLREVERSE toggle, the " ON" and " OFF" forms
// switch; the switch runs now, and the answer says what it did: a setting
// the file refused changed nothing, and a service that could not start is
// an error, whatever the setting says.
wxString IPCRequestDispatcher::runLookupSwitch(const Call& c)
{
    using Control = LookupStateControlEvent;
    const wxString& word = c.request.command;
    ConfigStore::FailureWatch watch;
    wxThreadEvent event(wxEVT_THREAD, c.event);
    event.SetInt(word.EndsWith(" ON")    ? Control::kSwitchOn
                 : word.EndsWith(" OFF") ? Control::kSwitchOff
                                         : Control::kSwitchToggle);
    eventbus::process(event);
    if (!watch.reason().empty())
        return notSavedAnswer(watch.reason());
    if (event.GetInt() != Control::kSwitchNotStarted)
        return "OK";
    return event.GetString().empty() ? wxString(kNotStarted) : wxString(kNotStartedBecause) + event.GetString();
}

wxString IPCRequestDispatcher::runAutoUseHub(const Call& c)
{
    wxString name = c.request.arg(0);
    ConfigStore::FailureWatch watch;
    RuleRequest request(c.asker);
    request.serverName = name.Trim(true).Trim(false);
    eventbus::processPayload(ID_REQUEST_AUTO_USE_HUB, request);
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::runAutoUseDeviceRule(const Call& c)
{
    ConfigStore::FailureWatch watch;
    RuleRequest request(c.asker);
    request.address = c.address;
    request.connectionId = c.connectionId;
    eventbus::processPayload(c.event, request);
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::runAutoUseClearAll(const Call&)
{
    ClearAutoUsePayload payload;
    payload.pattern = "*";
    ConfigStore::FailureWatch watch;
    eventbus::processPayload(ID_CLEAR_AUTO_USE, payload);
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::runManualHubAddRemove(const Call& c)
{
    wxString hub = c.request.arg(0);
    hub.Trim(true).Trim(false);
    const bool add = c.request.command == "MANUAL HUB ADD";
    // The text goes into the hub list in the file.
    if (add && !ConfigStore::usableValue(hub))
        return kInvalidValue;
    if (add && !isLumenoId(hub)) {
        switch (checkHubText(hub)) {
        case HubTextFault::HostTooLong:
            return "ERROR: Host name too long";
        case HubTextFault::BadPort:
            return "ERROR: Invalid port";
        case HubTextFault::None:
            break;
        }
        if (splitFields(app_.readConfigString("/Settings/ManualHubs", "")).size() >= kMaxManualHubs)
            return "ERROR: Hub list full";
        if (!c.privileged && host_.configFileBytes() + hub.utf8_str().length() + 1 > kMaxConfigFileBytes)
            return "ERROR: Configuration file full";
    }
    ConfigStore::FailureWatch watch;
    changeHub(hub, add, c.asker.ownerText());
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::runManualHubRemoveAllOrList(const Call& call)
{
    const bool list = call.request.command == "MANUAL HUB LIST";
    const std::vector<wxString> hubs = splitFields(app_.readConfigString("/Settings/ManualHubs", ""));
    wxString text;
    ConfigStore::FailureWatch watch;
    // The whole list goes in one save before any connection closes; the
    // removals then find their entries gone and only close.
    if (!list && !hubs.empty() &&
        !app_.applyConfig(ConfigEdits().set("/Settings/ManualHubs", wxString()).removeGroup(kHubOwnersGroup)))
        return changeAnswer(watch);
    for (const wxString& entry : hubs) {
        if (list) {
            text += entry + "\n";
        } else if (isLumenoId(entry)) {
            StringPayload payload;
            payload.string = entry;
            eventbus::processPayload(ID_REMOVE_MANUAL_LUMENO_HUB, payload);
        } else {
            // An entry the manual lookup cannot read made no connection and
            // is no hub to remove.
            HostPort hub;
            if (!readHubListEntry(entry, hub))
                continue;
            HostPortPayload payload;
            payload.host = hub.host;
            payload.port = hub.port;
            eventbus::processPayload(ID_REMOVE_MANUAL_HUB, payload);
        }
    }
    return list ? text : changeAnswer(watch);
}

wxString IPCRequestDispatcher::runListReverse(const Call& c)
{
    // The request goes to the one connection the serial resolves to (none:
    // it waits in vain); the event's value names it.
    uint16_t connectionId = 0;
    {
        ConnectionMirror& mirror = host_.connectionMirror();
        ThreadOwnedMutex::Locker lock(mirror.mutex());
        if (const ConnectionState* record = mirror.findBySerial(c.request.arg(0)))
            connectionId = record->event->connectionId;
    }
    c.waiter = server_.registerSerialListenFor(c.request.arg(0), connectionId);
    StringPayload payload;
    payload.string = c.request.arg(0);
    eventbus::postPayload(ID_LIST_REVERSE_CLIENTS, payload, connectionId);
    return wxString();
}

// A hook it names is set in the configuration.
wxString IPCRequestDispatcher::runCustomEvent(const Call& c)
{
    ConfigStore::FailureWatch watch;
    eventbus::processPayload(ID_CUSTOM_EVENT,
                             AddressConnIdStringPayload(c.address, c.connectionId, c.request.arg(1)));
    return changeAnswer(watch);
}

wxString IPCRequestDispatcher::runServerInfo(const Call& c)
{
    wxString name = c.request.arg(0);
    return serverInfoText(name.Trim(true).Trim(false));
}

wxString IPCRequestDispatcher::runServerRename(const Call& c)
{
    const wxString hostPort = c.request.arg(0);
    RenameServerByHostnamePortEvent rename;
    size_t colon = hostPort.rfind(':');
    rename.host = colon == wxString::npos ? wxString() : hostPort.substr(0, colon);
    rename.port = static_cast<int32_t>(leadingNumber(colon == wxString::npos ? hostPort : hostPort.substr(colon + 1)));
    rename.serverName = c.request.arg(1);
    {
        ConnectionMirror& mirror = host_.connectionMirror();
        ThreadOwnedMutex::Locker lock(mirror.mutex());
        if (const ConnectionState* record = mirror.findByHostPort(
                rename.host, rename.port, [&](uint16_t id) { return app_.getConnectionIPAsString(id); }))
            rename.connectionId = record->event->connectionId;
    }
    eventbus::postPayload(ID_RENAME_SERVER_BY_HOST_PORT, rename);
    return "OK";
}

wxString IPCRequestDispatcher::runVersion(const Call&)
{
    return kVersionText;
}

wxString IPCRequestDispatcher::runConfigRequest(const Call& call)
{
    const ControlRequest& r = call.request;
    const wxString& c = r.command;
    const wxString key = resolvedKey(r.arg(0));
    if (isWrite(c) && !call.privileged) {
        // Bounds what any local user can make the instance hold and save.
        const size_t bytes = key.utf8_str().length() + r.afterSecondComma.utf8_str().length();
        if (bytes > kMaxUnprivilegedWriteBytes)
            return "ERROR: Value too long";
        if (host_.configFileBytes() + bytes > kMaxConfigFileBytes)
            return "ERROR: Configuration file full";
    }
    if (isWrite(c)) {
        ConfigStore::FailureWatch watch;
        bool kept = false;
        if (c == "CONFIG_WRITE_STRING")
            kept = app_.writeConfigString(key, r.afterSecondComma);
        else if (c == "CONFIG_WRITE_BOOL")
            kept = app_.writeConfigBool(key, trueText(r.arg(1)));
        else
            kept = app_.writeConfigInt(key, static_cast<int>(leadingNumber(r.arg(1))), trueText(r.arg(2)));
        // The store took the change back: the user must not count on it.
        if (!kept)
            return notSavedAnswer(watch.reason());
        return "OK";
    }
    if (c == "CONFIG_READ_STRING")
        return app_.readConfigString(key, r.hasArg(1) ? r.afterSecondComma : wxString());
    if (c == "CONFIG_READ_LONG" || c == "CONFIG_READ_INT")
        return wxString::Format("%ld", app_.readConfigLong(key, leadingNumber(r.arg(1))));
    // CONFIG_READ_BOOL
    return app_.readConfigBool(key, trueText(r.arg(1))) ? "TRUE" : "FALSE";
}

wxString IPCRequestDispatcher::runEvt(const Call& call)
{
    const wxString xml = call.request.afterFirstComma;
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

wxString IPCRequestDispatcher::runConnectionIp(const Call& c)
{
    return app_.getConnectionIPAsString(static_cast<uint16_t>(leadingNumber(c.request.arg(0))));
}

wxString IPCRequestDispatcher::runSslPeerInfo(const Call& c)
{
    return app_.getSSLPeerInfoString(static_cast<uint16_t>(leadingNumber(c.request.arg(0))));
}

wxString IPCRequestDispatcher::runDeleteConfigOnExit(const Call&)
{
    host_.setDeleteConfigOnExit(true);
    return "OK";
}

// ---- dispatch ---------------------------------------------------------------------------

wxString IPCRequestDispatcher::dispatch(const wxString& requestText, const Asker& asker,
                                        std::unique_ptr<ListenFor>& waiter)
{
    const bool privileged = asker.isInstance();
    waiter.reset();
    const ControlRequest r = parseControlRequest(requestText);
    if (!privileged && addsToConfiguration(r.command) && host_.configFileBytes() >= kMaxConfigFileBytes)
        return "ERROR: Configuration file full";
    // Decided before any check: a key the file would hold in another
    // spelling than the one checked, or a value it would not read back.
    if (isConfigRequest(r.command) && findCommand(r.command) != nullptr &&
        (!ConfigStore::usableKey(r.arg(0)) || !ConfigStore::usableKey(resolvedKey(r.arg(0)))))
        return kInvalidKey;
    if (r.command == "CONFIG_WRITE_STRING" && !ConfigStore::usableValue(r.afterSecondComma))
        return kInvalidValue;
    if (!privileged && needsPrivilege(r))
        return kPermissionDenied;
    const Command* command = findCommand(r.command);
    if (command == nullptr)
        return wxString::Format("ERROR: Unknown IPC request \"%s\"", requestText);

    Call call{r, privileged, asker, 0, 0, waiter, command->event};
    if (command->addressError != nullptr && !parseQualifiedAddress(r.arg(0), call.address, call.connectionId))
        return command->addressError;
    return (this->*command->handler)(call);
}
