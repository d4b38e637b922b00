#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"
#include "devices/AutoUseRules.h"
#include "devices/ConnectionMirror.h"
#include "devices/DelayedUse.h"
#include "devices/DeviceAcks.h"
#include "devices/DevicePasswords.h"

#include <wx/app.h>
#include <wx/event.h>
#include <wx/thread.h>

#include <functional>
#include <vector>

class Controller;
class CustomLog;
class IPCServer;
class BindAckEvent;
class ClientDriver;
class ConnectionManager;

extern const char* const kDisplayName;  // "Tovrenet"
extern const char* const kVersionText;  // "5.4.9"

// The value main returns.
extern int exitStatus;

// The application core: start-up, shut-down, configuration access and the
// application-wide requests. ConsoleApplication is its process object.
class LocalApplication : public Application {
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
    static bool vhciAccessMissing();

    bool isDaemon() const { return daemon; }
    bool preferIPv6Enabled() const override { return preferIPv6; }
    bool traceMsgsEnabled() const { return traceMsgs; }
    bool autoFindDefaultValue() const { return autoFindDefault; }
    const wxString& programPath() const { return programWord; }
    // At the end of the run the configuration is emptied and its file deleted.
    void setDeleteConfigOnExit(bool on) { deleteConfigOnExit = on; }
    bool deleteConfigOnExitRequested() const { return deleteConfigOnExit; }
    ConfigStore& configStore() { return config; }
    // The connection mirror; its mutex is the connections mutex.
    ConnectionMirror& connectionMirror() { return connectionStates; }
    bool qualifyingByName() const { return qualifyByName; }
    bool qualifyingByInterface() const { return qualifyByInterface; }

    // Device use, acknowledgements, passwords and auto-use.
    wxString serverQualifier(const wxString& serverName, const wxString& serverSerial,
                             const wxString& interfaceName) const;
    wxString presavedPasswordFor(uint32_t address, uint16_t connectionId);
    wxString toggleAutoUseKey(const wxString& key);
    void postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId);
    // Called for every use request of a device: a saved password may be sent once again.
    void noteUseAttempt(uint32_t address, uint16_t connectionId);

protected:
    // Options as parsed (ConsoleApplication fills them).
    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFindDefault = true;
    bool deleteConfigOnExit = false;
    Controller* controller = nullptr;
    ConnectionManager* connectionManager = nullptr;
    bool daemon = false;
    bool admin = false;
    bool preferIPv6 = false;
    bool traceMsgs = false;
    wxString logOption = "OSEventLog";
    wxString configPath;
    wxString languageOption;
    wxString redirectPath;
    ClientDriver* clientDriver = nullptr;
    IPCServer* ipcServer = nullptr;
    CustomLog* logTarget = nullptr;
    wxString controlRequest;
    wxString debugMarker;
    wxAppConsole* app = nullptr;
    wxString programWord;  // the program path as typed

    void bindHandlers();
    void unbindHandlers();
    // Makes the client driver when there is none; false when there is still none.
    virtual bool ensureClientDriver();

private:
    using Handler = void (LocalApplication::*)(wxThreadEvent&);
    struct Binding {
        int id;
        Handler handler;
    };
    static const std::vector<Binding>& bindings();

    void runControlMode();
    bool probeRunningInstance();
    bool becomeDaemon();
    void installLogTarget();
    void initializeAndLoadConfig();
    void initAdminIfSet();
    bool preloadVhciDriver();
    bool startIPCServer();
    wxString pidFilePath() const;

    void handleAppExitRequest(wxThreadEvent& event);
    void handleAppCleanup(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleReverseLookup(wxThreadEvent& event);
    void handleToggleSSLReverseLookup(wxThreadEvent& event);
    void handleAutoFindOff(wxThreadEvent& event);
    void handleSynchronousGetPassword(wxThreadEvent& event);
    void handleTextCommand(wxThreadEvent& event);
    void handleSetUserOption(wxThreadEvent& event);
    void handleInstallServiceRequest(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugModeFinished(wxThreadEvent& event);
    void handleAppConnectionChanged(wxThreadEvent& event);
    void handleDeviceChanged(wxThreadEvent& event);
    void handleQueueUseWhenFree(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindAckSucceeded(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    void handleUnbindAck(wxThreadEvent& event);
    void handleForgetPresavedPassword(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleRequestAutoUseDevicePort(wxThreadEvent& event);
    void handleRequestAutoUseDevice(wxThreadEvent& event);
    void handleRequestAutoUseHub(wxThreadEvent& event);
    void handleRequestAutoUsePort(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void toggleDeviceRule(wxThreadEvent& event, AutoUseRules::DeviceRule rule);
    void requestToggle(wxThreadEvent& event, int toggleId);

    // The hooks of a moment for a device of the mirror.
    void runClientHooks(ClientHooks::Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
                        uint32_t address);
    void handleUseDevice(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handleStopUsingAll(wxThreadEvent& event);
    void handleSetClientEventHook(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handlePowerCyclePort(wxThreadEvent& event);
    void handleRenameDevice(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleSetDeviceComPort(wxThreadEvent& event);

    // The automatic use of a device reported free; true when a rule covered it.
    bool autoUseFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection);

    void toggleLookup(const wxString& key, bool def, std::initializer_list<const char*> services);

    ConfigStore config;
    // With the per-connection lists; main thread, under its own mutex.
    ConnectionMirror connectionStates;
    // Stopped at clean-up, before the process ends.
    DelayedUse delayedUse;
    AutoUseRules autoUse{*this, connectionStates, delayedUse, qualifyByName, qualifyByInterface};
    DevicePasswords passwords{*this, connectionStates, autoUse};
    DeviceAcks acks{*this, connectionStates, autoUse, passwords, delayedUse,
                    [this](ClientHooks::Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
                           uint32_t address) { runClientHooks(moment, device, connection, address); }};
};
