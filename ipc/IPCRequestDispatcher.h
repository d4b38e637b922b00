#pragma once

#include "core/Asker.h"
#include "core/DeviceRequest.h"

#include "ipc/ControlRequest.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IPCServer;
class ListenFor;
class Application;
class IPCHost;

// Runs one control request on the main thread: finds the command word,
// posts its events and gives the reply text. A request that changes the
// configuration runs that change before it answers.
class IPCRequestDispatcher {
public:
    IPCRequestDispatcher(IPCHost& host, IPCServer& server);

    // `waiter` receives the result waiter a request registered, else null.
    // A request that needs privileges from an unprivileged peer is refused.
    // Root and the instance's own user are privileged.
    wxString dispatch(const wxString& requestText, const Asker& asker, std::unique_ptr<ListenFor>& waiter);

    // Requests that only a peer of uid 0 or the instance's own uid may make.
    static bool needsPrivilege(const ControlRequest& request);
    // Event ids the "EVT" request refuses: the shut-down chain, the
    // synchronous password question, the request hand-off itself and the
    // protocol handler creation.
    static bool isRefusedEventId(int id);

    // An unprivileged configuration write: key and value together at most
    // this many bytes, and only while the file stays within its bound.
    static constexpr size_t kMaxUnprivilegedWriteBytes = 4096;
    static constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

    wxString helpText() const;
    wxString listText() const;

    // What a handler gets: the request, the parsed address when the word
    // takes one, and where it leaves its result waiter.
    struct Call {
        const ControlRequest& request;
        bool privileged;
        // Who asked: it travels with each device request and rule it makes.
        const Asker& asker;
        uint32_t address;
        uint16_t connectionId;
        std::unique_ptr<ListenFor>& waiter;
        int event;  // the word's event in the table
    };
    using Handler = wxString (IPCRequestDispatcher::*)(const Call& call);
    enum class Privilege { Anyone, Privileged, ByArguments };
    // A setting a HELP entry's text names the toggle of.
    struct HelpToggle {
        const char* key;
        bool autoFindDefault;  // else its default is off
    };
    // One control request word and all that its consumers read of it.
    struct Command {
        const char* word;
        Handler handler;
        // The reply when the first field is no device address; null when
        // the word takes no address.
        const char* addressError;
        Privilege privilege;
        // HELP: its description (a format for "on"/"off" with `toggle`)
        // and usage; words without a description are not listed.
        const char* helpDescription;
        const char* helpUsage;
        HelpToggle toggle;
        // The event a word that only forwards to the main loop posts.
        int event = 0;
    };
    static const std::vector<Command>& commands();
    static const Command* findCommand(const wxString& word);

private:
    bool parseQualifiedAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const;

    // Views of the connection mirror.
    bool findConnectionIdByHostName(const wxString& hostName, uint16_t& connectionId) const;
    wxString deviceListText() const;
    wxString clientStateXML() const;
    wxString deviceInfoText(uint32_t address, uint16_t connectionId) const;
    wxString serverInfoText(const wxString& serverName) const;

    static bool argumentsNeedPrivilege(const ControlRequest& request);
    // owner: who adds it (Asker's owner text), saved with the entry.
    void changeHub(const wxString& text, bool add, const wxString& owner = wxString());
    wxString onOff(const char* key, bool def, bool describeAction, int switchId = 0) const;
    wxString onOff(const Command& command, bool describeAction) const;
    bool lookupRuns(int switchId, bool setting) const;

    wxString runPostEvent(const Call& call);
    wxString runChangeEvent(const Call& call);
    wxString runUse(const Call& call);
    wxString runExit(const Call& call);
    wxString runStopUsing(const Call& call);
    wxString runStopUsingAll(const Call& call);
    wxString runStopUsingAllLocal(const Call& call);
    // Hands a use or a release to the device owner with a waiter for its answer.
    wxString submitDeviceRequest(const Call& call, DeviceRequest request, int eventId);
    wxString runDeviceRename(const Call& call);
    wxString runDeviceInfo(const Call& call);
    wxString runList(const Call& call);
    wxString runGetClientState(const Call& call);
    wxString runHelp(const Call& call);
    wxString runIsService(const Call& call);
    wxString runShow(const Call& call);
    wxString runLookupSwitch(const Call& call);
    wxString runAutoUseHub(const Call& call);
    wxString runAutoUseDeviceRule(const Call& call);
    wxString runAutoUseClearAll(const Call& call);
    wxString runManualHubAddRemove(const Call& call);
    wxString runManualHubRemoveAllOrList(const Call& call);
    wxString runListReverse(const Call& call);
    wxString runCustomEvent(const Call& call);
    wxString runServerInfo(const Call& call);
    wxString runServerRename(const Call& call);
    wxString runVersion(const Call& call);
    wxString runConfigRequest(const Call& call);
    wxString runEvt(const Call& call);
    wxString runConnectionIp(const Call& call);
    wxString runSslPeerInfo(const Call& call);
    wxString runDeleteConfigOnExit(const Call& call);

    IPCHost& host_;
    Application& app_;
    IPCServer& server_;
};
