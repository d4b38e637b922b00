#pragma once

#include "ipc/ControlRequest.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class IPCServer;
class ListenFor;
class LocalApplication;

// Runs one control request on the main thread: finds the command word,
// posts its events and gives the reply text.
class IPCRequestDispatcher {
public:
    IPCRequestDispatcher(LocalApplication& application, IPCServer& server);

    // `waiter` receives the result waiter a request registered, else null.
    // A request that needs privileges from an unprivileged peer is refused.
    wxString dispatch(const wxString& requestText, bool privileged, ListenFor*& waiter);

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

private:
    bool parseQualifiedAddress(const wxString& text, uint32_t& address, uint16_t& connectionId) const;

    // Views of the connection mirror.
    bool findConnectionIdByHostName(const wxString& hostName, uint16_t& connectionId) const;
    wxString deviceListText() const;
    wxString clientStateXML() const;
    wxString deviceInfoText(uint32_t address, uint16_t connectionId) const;
    wxString serverInfoText(const wxString& serverName) const;

    wxString runConfigRequest(const ControlRequest& request, bool privileged);
    wxString runEvt(const ControlRequest& request);
    void postHub(const wxString& text, bool add);
    wxString onOff(const char* key, bool def, bool describeAction) const;

    LocalApplication& app;
    IPCServer& server;
};
