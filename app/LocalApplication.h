// app/: the composition root, the top floor. The application builds, wires,
// owns and shuts down every other folder's components; ConsoleApplication is
// its process object and main its entry. Uses every folder; none uses it.

#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"
#include "core/DaemonProcess.h"
#include "core/EventSubscription.h"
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
    bool applyConfig(const ConfigEdits& edits) override;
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

    bool isDaemon() const { return daemon_; }
    bool preferIPv6Enabled() const override { return preferIPv6_; }
    bool traceMsgsEnabled() const { return traceMsgs_.load(std::memory_order_relaxed); }
    bool autoFindDefaultValue() const override { return autoFindDefault_; }
    bool deleteConfigOnExitRequested() const { return deleteConfigOnExit_; }
    ConfigStore& configStore() { return config_; }
    DeviceHandlers& deviceHandlers() { return *devices_; }

    // IPCHost
    Application& application() override { return *this; }
    ConnectionMirror& connectionMirror() override;
    bool qualifyingByName() const override { return qualifyByName_; }
    bool qualifyingByInterface() const override { return qualifyByInterface_; }
    wxString getClientStateXML() override;
    const wxString& programPath() const override { return programWord_; }
    size_t configFileBytes() const override { return config_.fileBytes(); }
    // The client driver has the device attached.
    bool deviceAttached(uint32_t address, uint16_t connectionId);
    void setDeleteConfigOnExit(bool on) override { deleteConfigOnExit_ = on; }
    bool exiting() const override { return exitUnderWay_; }

protected:
    // Options as parsed (ConsoleApplication fills them).
    bool qualifyByName_ = false;
    bool qualifyByInterface_ = false;
    bool autoFindDefault_ = true;
    bool deleteConfigOnExit_ = false;
    // Set once an exit request was accepted; main thread.
    bool exitUnderWay_ = false;
    bool daemon_ = false;
    bool admin_ = false;
    bool preferIPv6_ = false;
    // Read by the client driver's threads.
    std::atomic<bool> traceMsgs_{false};
    wxString logOption_ = "OSEventLog";
    wxString configPath_;
    wxString languageOption_;
    wxString redirectPath_;
    CustomLog* logTarget_ = nullptr;
    wxString controlRequest_;
    wxAppConsole* app_ = nullptr;
    wxString programWord_;  // the program path as typed

    // Made active before any thread starts and ended after every component,
    // so no thread can wake a loop that is half made or gone.
    struct MainLoopEnd {
        void operator()(wxEventLoopBase* loop) const;
    };
    std::unique_ptr<wxEventLoopBase, MainLoopEnd> mainLoop_;

    ConfigStore config_;
    // The components, destroyed in the reverse of this order; the clean-up
    // handler ends them earlier in the same order.
    std::unique_ptr<ConnectionManager> connectionManager_;
    // Where protocol handlers find the client driver; published while
    // `driverOwner_` holds it.
    DriverHolder clientDriver_{nullptr};
    std::unique_ptr<ClientDriver> driverOwner_;
    std::unique_ptr<Controller> controller_;
    std::unique_ptr<IPCServer> ipcServer_;
    // Made with the application, so their handlers can be bound before the
    // other components exist.
    std::unique_ptr<DeviceHandlers> devices_;
    std::unique_ptr<LookupToggles> lookupToggles_;
    std::unique_ptr<DriverRequests> driverRequests_;

    // Binds the application's handlers and then the components', at start-up;
    // unbinds them all at clean-up.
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
    // False, with the reason on stderr, when a daemon's log file cannot be
    // opened; in the foreground the reason is told and start-up goes on.
    bool installLogTarget();
    // Standard error, which reaches the starting user in both modes.
    static void tellStartingUser(const wxString& text);
    // False, with the reason on stderr, when the file cannot be used.
    bool initializeAndLoadConfig();
    void initAdminIfSet();
    bool startIPCServer();

    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppCleanup(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);

    DaemonProcess daemonProcess_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
