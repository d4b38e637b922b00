#pragma once

#include <wx/string.h>

#include <cstdint>

class Application;
class ConnectionMirror;

// The smaller per-device requests: a free-form device command, the power
// cycle of a device's hub port, a device nickname and a recorded serial-port
// name. Main thread; the mirror is read under the connections mutex, held
// while the resulting request is posted.
class DelayedUse;

class DeviceCommands {
public:
    DeviceCommands(Application& config, ConnectionMirror& mirror);

    // A port word, a hook setting (placeholders filled) or a text for the
    // server; nothing for a device the mirror does not list.
    void customEvent(uint32_t address, uint16_t connectionId, const wxString& command);
    // Port power off now and on about a second later, a wait that `later` owns.
    static void powerCyclePort(uint32_t address, uint16_t connectionId, DelayedUse& later);
    void renameDevice(uint32_t address, uint16_t connectionId, const wxString& nickname);
    // False when the connection is not recorded.
    bool setDeviceComPort(uint32_t address, uint16_t connectionId, const wxString& portName);

private:
    Application& config_;
    ConnectionMirror& mirror_;
};
