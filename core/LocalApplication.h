#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"
#include "core/DaemonProcess.h"
#include "core/EventBindings.h"
#include "core/ProductName.h"
#include "ipc/IPCHost.h"
#include "link/DriverHolder.h"

#include <wx/app.h>
#include <wx/event.h>
#include <wx/thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class Controller;
class CustomLog;
class IPCServer;
class BindAckEvent;
class ClientDriver;
class ConnectionManager;
class ConnectionMirror;
class DeviceHandlers;
class DriverRequests;
class LookupToggles;


// The value main returns.
extern int exitStatus;

// The composition root: start-up, shut-down, configuration access and the
// ownership of the components. ConsoleApplication is its process object.
class LocalApplication : public Application, public IPCHost {
public:
    LocalApplication();
    ~LocalApplication() override;

    // Application: configuration, thread-safe.
    bool writeConfigString(const wxString& key, const wxString& value) override;
    bool writeConfigBool(const wxString& key, bool value) override;
    bool writeConfigInt(const wxString& key, int value, bool flush) override;
    bool queryConfigString(const wxString& key, wxString& out) override;
    bool queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def) override;
    bool queryConfigStringRaw(const wxString& key, wxString& out) override;
    wxString readConfigString(const wxString& key, const wxString& def) override;
    bool queryConfigLong(const wxString& key, long& out, long def) override;
    long readConfigLong(const wxString& key, long def) override;
    int readConfigInt(const wxString& key, int def) override;
    bool readConfigBool(const wxString& key, bool def) override;
    wxString getConnectionIPAsString(uint16_t connectionId) override;
    wxString getSSLPeerInfoString(uint16_t connectionId) override;

    bool OnInitImpl();
    void responseOutputter(const wxString& text);
    int askQuestion(const wxString& question);
    void startClientDriver();

    // Process-wide hooks installed before and while the library starts.
    static void assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                              const wxString& msg);
    static void handleSigterm(int signal);

    bool isDaemon() const { return daemon; }
    bool preferIPv6Enabled() const override { return preferIPv6; }
    bool traceMsgsEnabled() const { return traceMsgs.load(std::memory_order_relaxed); }
    bool autoFindDefaultValue() const override { return autoFindDefault; }
    bool deleteConfigOnExitRequested() const { return deleteConfigOnExit; }
    ConfigStore& configStore() { return config; }
    DeviceHandlers& deviceHandlers() { return *devices; }

    // IPCHost
    Application& application() override { return *this; }
    ConnectionMirror& connectionMirror() override;
    bool qualifyingByName() const override { return qualifyByName; }
    bool qualifyingByInterface() const override { return qualifyByInterface; }
    wxString getClientStateXML() override;
    const wxString& programPath() const override { return programWord; }
    size_t configFileBytes() const override { return config.fileBytes(); }
    void setDeleteConfigOnExit(bool on) override { deleteConfigOnExit = on; }
    bool exiting() const override { return exitUnderWay; }

protected:
    // Options as parsed (ConsoleApplication fills them).
    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool autoFindDefault = true;
    bool deleteConfigOnExit = false;
    // Set once an exit request was accepted; main thread.
    bool exitUnderWay = false;
    bool daemon = false;
    bool admin = false;
    bool preferIPv6 = false;
    // Read by the client driver's threads.
    std::atomic<bool> traceMsgs{false};
    wxString logOption = "OSEventLog";
    wxString configPath;
    wxString languageOption;
    wxString redirectPath;
    CustomLog* logTarget = nullptr;
    wxString controlRequest;
    wxAppConsole* app = nullptr;
    wxString programWord;  // the program path as typed

    ConfigStore config;
    // The components, destroyed in the reverse of this order; the clean-up
    // handler ends them earlier in the same order.
    std::unique_ptr<ConnectionManager> connectionManager;
    // Where protocol handlers find the client driver; published while
    // `driverOwner` holds it.
    DriverHolder clientDriver{nullptr};
    std::unique_ptr<ClientDriver> driverOwner;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<IPCServer> ipcServer;
    // Made with the application, since their handlers are bound before start-up.
    std::unique_ptr<DeviceHandlers> devices;
    std::unique_ptr<LookupToggles> lookupToggles;
    std::unique_ptr<DriverRequests> driverRequests;

    void bindHandlers();
    void unbindHandlers();
    // Makes the client driver when there is none; false when there is still none.
    virtual bool ensureClientDriver();

private:
    using Binding = EventBinding<LocalApplication>;
    static const std::vector<Binding>& bindings();

    void runControlMode();
    bool probeRunningInstance();
    // True once the instance that refused to take over has ended.
    bool awaitInstanceEnd();
    bool becomeDaemon();
    // Everything after the probe and the fork; false when start-up stops.
    bool startComponents();
    void installLogTarget();
    // False, with the reason on stderr, when the file cannot be used.
    bool initializeAndLoadConfig();
    // A write the store refused is logged; the result is passed on.
    static bool reportRefusedWrite(bool written, const wxString& key);
    void initAdminIfSet();
    bool startIPCServer();

    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppCleanup(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);

    DaemonProcess daemonProcess_;
};
