#pragma once

#include "core/ConfigStore.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/LocalApplication.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceHandlers.h"

#include <wx/app.h>
#include <wx/filename.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// A private directory that goes with its contents.
class ScratchDir {
public:
    ScratchDir()
    {
        char tmpl[] = "/tmp/qzcl-devices-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~ScratchDir()
    {
        if (!path_.empty())
            wxFileName::Rmdir(path_, wxPATH_RMDIR_RECURSIVE);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool valid() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const
    {
        std::ifstream in(file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

// The application with its handlers bound on wxTheApp, its configuration in
// a scratch file and a client driver that a test says exists or cannot be made.
class DeviceTestApplication : public LocalApplication {
public:
    explicit DeviceTestApplication(const ScratchDir& dir)
    {
        app = wxTheApp;
        qualifyByName = true;
        configStore().open(ConfigStore::choose(dir.file("qzcl.ini"), ""));
        bindHandlers();
    }
    ~DeviceTestApplication() override { unbindHandlers(); }

    void setAdmin(bool on) { admin = on; }
    void setDaemon(bool on) { daemon = on; }
    void setQualifying(bool byName, bool byInterface)
    {
        qualifyByName = byName;
        qualifyByInterface = byInterface;
    }

    void addConnection(uint16_t id, const wxString& serverName, const wxString& host = "host", int32_t port = 17602,
                       const wxString& serial = "SER")
    {
        ConnectionEvent e;
        e.connectionId = id;
        e.state = 3;
        e.serverName = serverName;
        e.host = host;
        e.port = port;
        e.serverSerial = serial;
        connectionMirror().connectionChanged(e);
    }
    // A device of a recorded connection; bound by this client or by another one.
    void addDevice(uint16_t id, uint32_t address, uint8_t state, bool boundHere, uint16_t idVendor = 0x0a5c,
                   uint16_t idProduct = 0x21e8, const wxString& serverSerial = "SER")
    {
        DeviceEvent d;
        d.connectionId = id;
        d.address = address;
        d.state = state;
        d.idVendor = idVendor;
        d.idProduct = idProduct;
        d.serverSerial = serverSerial;
        d.connectionUUID.fill(0x11);
        d.boundConnectionUUID.fill(boundHere ? 0x11 : 0x22);
        connectionMirror().deviceChanged(d, nullptr);
    }

    bool driverAvailable = true;
    int driverStarts = 0;

protected:
    bool ensureClientDriver() override
    {
        ++driverStarts;
        return driverAvailable;
    }
};
