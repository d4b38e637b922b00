// ipc/: the control endpoints (FIFOs and local socket), the request codec,
// the request table and dispatcher, the control client. Uses core/ and
// devices/; the application reaches it through IPCHost.

#pragma once

#include <wx/string.h>

#include <cstddef>

class Application;
class ConnectionMirror;

// What the control endpoints need of the application that serves them:
// configuration and peer look-ups, the connection mirror and its views, and
// the program's own settings. The composition root supplies it.
class IPCHost {
public:
    virtual ~IPCHost() = default;

    virtual Application& application() = 0;
    // The mirror; its mutex is held while a view is made.
    virtual ConnectionMirror& connectionMirror() = 0;
    virtual bool qualifyingByName() const = 0;
    virtual bool qualifyingByInterface() const = 0;
    // The client-state document; main thread.
    virtual wxString getClientStateXML() = 0;
    // The program path as typed, for HELP's examples.
    virtual const wxString& programPath() const = 0;
    // The size of the configuration file as it would be saved now.
    virtual size_t configFileBytes() const = 0;
    // At the end of the run the configuration is emptied and its file deleted.
    virtual void setDeleteConfigOnExit(bool on) = 0;
    // The shut-down chain has begun: the instance is on its way out.
    virtual bool exiting() const = 0;
};
