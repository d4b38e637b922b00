#pragma once

#include "devices/ConnectionMirror.h"

#include <wx/string.h>

class Application;
class ConnectionEvent;
class DeviceEvent;

// The client-state document of "GET CLIENT STATE": one "server" element per
// connection of the mirror, each with its "connection" and its devices. The
// caller holds the mirror's mutex; configuration and peer addresses are read
// through the Application, each read taking its own lock.
class ClientStateXML {
public:
    struct Qualifying {
        bool byName = true;
        bool byInterface = false;
    };

    static wxString document(const ConnectionMirror::StateMap& states, Application& application,
                             const Qualifying& qualifying);

    // "all", "server", "devicePort", "device", "port" or "not-set": the first
    // rule whose key holds exactly "1".
    static const char* autoUseOf(Application& application, const wxString& qualifier, const DeviceEvent& device);
};
