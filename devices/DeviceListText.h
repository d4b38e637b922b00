#pragma once

#include <wx/string.h>

class Application;
class ConnectionEvent;
class ConnectionMirror;
class DeviceEvent;

// The texts the control requests make from the connection mirror: the
// device tree of "LIST" and the lines of "DEVICE INFO" and "SERVER INFO".
// Each holds the mirror's mutex while it reads (tolerating a caller that
// holds it already) and reads configuration and connection details through
// the Application.
class DeviceListText {
public:
    struct Qualifying {
        bool byName = true;
        bool byInterface = false;
    };

    // One server line per connection, each followed by one line per device.
    static wxString deviceList(ConnectionMirror& mirror, Application& application, const Qualifying& qualifying);
    // Empty when the connection or the device is not in the mirror.
    static wxString deviceInfo(ConnectionMirror& mirror, uint32_t address, uint16_t connectionId);
    // Empty when no connection has the server name; `now` in seconds since 1970.
    static wxString serverInfo(ConnectionMirror& mirror, Application& application, const wxString& serverName,
                               long now);

    // The name control requests read back: host name, "." and the address,
    // or connection id * 2^32 + address when the server sent no usable host name.
    static wxString addressText(const ConnectionEvent& connection, const DeviceEvent& device);
    // Where the using client is: IPv4 when its four bytes are not all zero, else IPv6.
    static wxString userAddress(const DeviceEvent& device);
    static wxString inUseText(const DeviceEvent& device);
};
