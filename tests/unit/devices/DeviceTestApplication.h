#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceHandlers.h"

#include <wx/app.h>
#include <wx/filename.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <utility>
#include <string>
#include <unistd.h>

// A private directory that goes with its contents.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
        // if it fails, path_ stays empty and valid() returns false.
        char tmpl[] = "/tmp/qzcl-devices-XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~ScratchDir()
    {
        // An empty path means mkdtemp failed and there is nothing to remove.
        if (!path_.empty())
            wxFileName::Rmdir(path_, wxPATH_RMDIR_RECURSIVE);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool valid() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
    // A file that cannot be opened reads back as an empty string rather than throwing.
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

// The device handlers bound on wxTheApp as the application binds them, with
// the configuration in a file of a scratch directory and a client driver that
// a test says exists or cannot be made.
class DeviceTestApplication : public Application {
public:
    explicit DeviceTestApplication(const ScratchDir& dir)
    {
        // Each test's configuration lives in qzcl.ini inside its own scratch directory, so no test
        // sees another's settings.
        store_.open(ConfigStore::choose(dir.file("qzcl.ini"), ""));
        // handlers_ is built before the constructor body runs, so binding here sees the store
        // already opened; wxTheApp must exist by this point.
        handlers_.bind(*wxTheApp);
    }
    // Unbinding first keeps events from reaching handlers whose store and flags are about to be
    // destroyed.
    ~DeviceTestApplication() override { handlers_.unbind(); }
    DeviceTestApplication(const DeviceTestApplication&) = delete;
    DeviceTestApplication& operator=(const DeviceTestApplication&) = delete;

    // The configuration as the application reads and writes it.
    bool applyConfig(const ConfigEdits& edits) override
    {
        // Every edit is checked before any is applied, so a refused key leaves the store
        // unchanged. An empty refusedKey refuses nothing.
        for (const ConfigEdits::Edit& edit : edits.edits())
            if (!refusedKey.empty() && edit.key == refusedKey)
                return false;
        return store_.apply(edits);
    }
    // A change that touches this key is refused whole, as a failed save is.
    wxString refusedKey;
    bool queryConfigString(const wxString& key, wxString& out) override { return store_.queryString(key, out); }
    bool queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def) override
    {
        return store_.queryStringDefault(key, out, def);
    }
    bool queryConfigStringRaw(const wxString& key, wxString& out) override
    {
        return store_.queryStringRaw(key, out);
    }
    wxString readConfigString(const wxString& key, const wxString& def) override
    {
        return store_.readString(key, def);
    }
    bool queryConfigLong(const wxString& key, long& out, long def) override { return store_.queryLong(key, out, def); }
    long readConfigLong(const wxString& key, long def) override { return store_.readLong(key, def); }
    int readConfigInt(const wxString& key, int def) override { return store_.readInt(key, def); }
    bool readConfigBool(const wxString& key, bool def) override { return store_.readBool(key, def); }
    // No connections here.
    wxString getConnectionIPAsString(uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(uint16_t) override { return wxString(); }

    ConnectionMirror& connectionMirror() { return handlers_.connectionMirror(); }

    void setAdmin(bool on) { admin_ = on; }
    void setDaemon(bool on) { daemon_ = on; }
    void setQualifying(bool byName, bool byInterface)
    {
        qualifyByName_ = byName;
        qualifyByInterface_ = byInterface;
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
        // The event goes to the mirror directly, in place of the event the application would
        // deliver.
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
        // A device counts as bound here only when both UUIDs match: 0x11 against 0x11 means bound
        // here, 0x22 means bound by another client.
        d.boundConnectionUUID.fill(boundHere ? 0x11 : 0x22);
        connectionMirror().deviceChanged(d, nullptr);
    }

    // Returned by each driver-start attempt; false makes the attempt fail.
    bool driverAvailable = true;
    // Counts every start attempt, whether or not it succeeds.
    int driverStarts = 0;
    // What the client driver has attached: {connection id, address}.
    std::set<std::pair<uint16_t, uint32_t>> attachedDevices;

private:
    // The members above handlers_ must be declared earlier, because its initializer captures them.
    ConfigStore store_;
    bool qualifyByName_ = true;
    bool qualifyByInterface_ = false;
    bool admin_ = false;
    bool daemon_ = false;
    // Last: made over the members above, and unbound before they go.
    DeviceHandlers handlers_{*this,
                             qualifyByName_,
                             qualifyByInterface_,
                             [this] {
                                 // The count rises before the result is returned, so failed
                                 // attempts are counted too.
                                 ++driverStarts;
                                 return driverAvailable;
                             },
                             [this] { return admin_ || daemon_; },
                             [this](uint32_t address, uint16_t connectionId) {
                                 // The callback receives address first, but the set is keyed
                                 // {connectionId, address}, so tests insert pairs in that order.
                                 return attachedDevices.count({connectionId, address}) != 0;
                             }};
};
