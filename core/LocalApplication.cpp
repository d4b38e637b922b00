#include "core/LocalApplication.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/ConsoleController.h"
#include "core/DebugExtract.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/GetPasswordPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LanguageText.h"
#include "core/LookupStateControlEvent.h"
#include "core/MemoryCustomLog.h"
#include "core/MessageBoxEvent.h"
#include "core/Utf8Text.h"
#include "core/PlatformPaths.h"
#include "core/PosixEventLog.h"
#include "core/QualifiedAddressPayload.h"
#include "core/SetDebugLevelPayload.h"
#include "core/StateBits.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/UnbindAckEvent.h"
#include "core/UniqueFd.h"
#include "devices/ClientHooks.h"
#include "devices/ClientStateXML.h"
#include "devices/DeviceCommands.h"
#include "devices/UseRequests.h"
#include "ipc/IPCClient.h"
#include "ipc/PosixIPCServer.h"
#include "link/ConnectionManager.h"
#include "usbip/ModuleLoader.h"
#include "usbip/LinuxClientDriver.h"

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/msgout.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* const kDisplayName = "Tovrenet";
const char* const kVersionText = "5.4.9";
int exitStatus = 0;

namespace {
const char* const kDriversDir = "/sys/bus/platform/drivers";
const char* const kSystemLogPath = "/var/log/syslog";
const char* const kDebugExtractPath = "/tmp/velkaro_driver.log";

bool vhciDriverPresent()
{
    if (!wxDirExists(kDriversDir))
        return false;
    wxDir dir(kDriversDir);
    wxString found;
    return dir.IsOpened() && dir.GetFirst(&found, "vhci_hcd*", wxDIR_DIRS | wxDIR_NO_FOLLOW);
}

bool pathExists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}
}  // namespace

LocalApplication::LocalApplication() = default;

LocalApplication::~LocalApplication() = default;

// ---- Application: configuration -------------------------------------------

bool LocalApplication::reportRefusedWrite(bool written, const wxString& key)
{
    if (!written)
        wxLogError("The configuration refused a write of %s", utf8text::valid(key));
    return written;
}

bool LocalApplication::writeConfigString(const wxString& key, const wxString& value)
{
    return reportRefusedWrite(config.writeString(key, value), key);
}

bool LocalApplication::writeConfigBool(const wxString& key, bool value)
{
    return reportRefusedWrite(config.writeBool(key, value), key);
}

bool LocalApplication::writeConfigInt(const wxString& key, int value, bool flush)
{
    return reportRefusedWrite(config.writeInt(key, value, flush), key);
}

bool LocalApplication::queryConfigString(const wxString& key, wxString& out)
{
    return config.queryString(key, out);
}

bool LocalApplication::queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    return config.queryStringDefault(key, out, def);
}

bool LocalApplication::queryConfigStringRaw(const wxString& key, wxString& out)
{
    return config.queryStringRaw(key, out);
}

wxString LocalApplication::readConfigString(const wxString& key, const wxString& def)
{
    return config.readString(key, def);
}

bool LocalApplication::queryConfigLong(const wxString& key, long& out, long def)
{
    return config.queryLong(key, out, def);
}

long LocalApplication::readConfigLong(const wxString& key, long def)
{
    return config.readLong(key, def);
}

int LocalApplication::readConfigInt(const wxString& key, int def)
{
    return config.readInt(key, def);
}

bool LocalApplication::readConfigBool(const wxString& key, bool def)
{
    return config.readBool(key, def);
}

wxString LocalApplication::getConnectionIPAsString(uint16_t connectionId)
{
    return connectionManager != nullptr ? connectionManager->getConnectionIPAsString(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return connectionManager != nullptr ? connectionManager->getSSLPeerInfoString(connectionId) : wxString();
}

// ---- process-wide hooks ----------------------------------------------------

void LocalApplication::assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                                     const wxString& msg)
{
    wxString text = wxString::Format("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg);
    wxCharBuffer native = text.mb_str(wxConvLibc);
    const char* chars = native.data() ? native.data() : "";
    syslog(LOG_ERR, "%s", chars);
    std::fprintf(stderr, "%s\n", chars);
}

// Runs from the main loop (the library defers the signal), so logging and
// queueing are safe here.
void LocalApplication::handleSigterm(int)
{
    syslog(LOG_INFO, "%s", "Caught SIGTERM, shutting down client");
    AppExitRequestPayload payload;
    payload.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, payload);
}

bool LocalApplication::vhciAccessMissing()
{
    return access("/sys/bus/platform/drivers/vhci_hcd", F_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/attach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/detach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/status", R_OK) != 0;
}

// ---- user output -------------------------------------------------------------

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectPath.empty()) {
        // wxFile would open it inheritable by the commands we start.
        wxCharBuffer path = redirectPath.fn_str();
        const int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            wxFile file(fd);
            file.Write(text + "\n", wxConvLibc);
            file.Close();
        } else {
            wxLogMessage("%s", text);
        }
        return;
    }
    if (daemon) {
        wxMessageOutputStderr(stderr).Output(text);
        return;
    }
    std::puts(static_cast<const char*>(text.mb_str(wxConvLibc)));
    std::fflush(stdout);
}

int LocalApplication::askQuestion(const wxString& question)
{
    wxLogMessage("%s -> defaulting to YES", question);
    return wxYES;
}

void LocalApplication::startClientDriver()
{
    if (clientDriver != nullptr)
        return;
    // Published before it starts: from then on protocol handlers hand it replies.
    auto* driver = new LinuxClientDriver(this, connectionManager, &traceMsgs);
    clientDriver.store(driver, std::memory_order_release);
    if (driver->start())
        return;
    clientDriver.store(nullptr, std::memory_order_release);
    delete driver;
    responseOutputter(wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running "
                                       "%s again.",
                                       kDisplayName, kDisplayName));
}

bool LocalApplication::ensureClientDriver()
{
    if (clientDriver == nullptr)
        startClientDriver();
    return clientDriver != nullptr;
}

// ---- start-up ---------------------------------------------------------------

const std::vector<LocalApplication::Binding>& LocalApplication::bindings()
{
    // Bound first of all components, so these run last in shared chains.
    static const std::vector<Binding> table = {
        {ID_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
        {ID_APP_CLEANUP, &LocalApplication::handleAppCleanup},
        {ID_TOGGLE_AUTO_FIND, &LocalApplication::handleToggleAutoFind},
        {ID_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSSLReverseLookup},
        {ID_AUTO_FIND_OFF, &LocalApplication::handleAutoFindOff},
        {ID_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
        {ID_DEBUG_MODE_FINISHED, &LocalApplication::handleDebugModeFinished},
        {ID_CONNECTION_CHANGED, &LocalApplication::handleAppConnectionChanged},
        {ID_DEVICE_CHANGED, &LocalApplication::handleDeviceChanged},
        {ID_TEXT_COMMAND, &LocalApplication::handleTextCommand},
        {ID_QUEUE_USE_WHEN_FREE, &LocalApplication::handleQueueUseWhenFree},
        {ID_SET_USER_OPTION, &LocalApplication::handleSetUserOption},
        {ID_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
        {ID_INSTALL_SERVICE_REQUEST, &LocalApplication::handleInstallServiceRequest},
        {ID_BIND_ACK, &LocalApplication::handleBindAck},
        {ID_UNBIND_ACK, &LocalApplication::handleUnbindAck},
        {ID_FORGET_PRESAVED_PASSWORD, &LocalApplication::handleForgetPresavedPassword},
        {ID_TOGGLE_AUTO_USE_ALL, &LocalApplication::handleToggleAutoUseAll},
        {ID_TOGGLE_AUTO_USE_HUB, &LocalApplication::handleToggleAutoUseHub},
        {ID_TOGGLE_AUTO_USE_DEVICE_PORT, &LocalApplication::handleToggleAutoUseDevicePort},
        {ID_TOGGLE_AUTO_USE_DEVICE, &LocalApplication::handleToggleAutoUseDevice},
        {ID_TOGGLE_AUTO_USE_PORT, &LocalApplication::handleToggleAutoUsePort},
        {ID_REQUEST_AUTO_USE_DEVICE_PORT, &LocalApplication::handleRequestAutoUseDevicePort},
        {ID_REQUEST_AUTO_USE_DEVICE, &LocalApplication::handleRequestAutoUseDevice},
        {ID_REQUEST_AUTO_USE_HUB, &LocalApplication::handleRequestAutoUseHub},
        {ID_REQUEST_AUTO_USE_PORT, &LocalApplication::handleRequestAutoUsePort},
        {ID_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
        {ID_USE_DEVICE, &LocalApplication::handleUseDevice},
        {ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
        {ID_STOP_USING_ALL_LOCAL, &LocalApplication::handleStopUsingAllLocal},
        {ID_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
        {ID_SET_CLIENT_EVENT_HOOK, &LocalApplication::handleSetClientEventHook},
        {ID_CUSTOM_EVENT, &LocalApplication::handleCustomEvent},
        {ID_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
        {ID_RENAME_DEVICE, &LocalApplication::handleRenameDevice},
        {ID_IGNORE_DEVICE, &LocalApplication::handleIgnoreDevice},
        {ID_SET_DEVICE_COM_PORT, &LocalApplication::handleSetDeviceComPort},
    };
    return table;
}

void LocalApplication::bindHandlers()
{
    for (const Binding& b : bindings())
        app->Bind(wxEVT_THREAD, b.handler, this, b.id);
}

void LocalApplication::unbindHandlers()
{
    for (const Binding& b : bindings())
        app->Unbind(wxEVT_THREAD, b.handler, this, b.id);
}

void LocalApplication::runControlMode()
{
    wxString reply, error;
    if (sendIPCRequest(controlRequest, reply, error)) {
        responseOutputter(reply);
        if (reply.StartsWith("FAILED"))
            exitStatus = 1;
        else if (reply.StartsWith("ERROR"))
            exitStatus = 2;
    } else {
        responseOutputter(error);
        exitStatus = 2;
    }
}

// True when another instance answered and this process must stop.
bool LocalApplication::probeRunningInstance()
{
    wxString reply, error;
    if (!sendIPCRequest("IS SERVICE", reply, error))
        return false;
    if (daemon) {
        wxLogError("An instance of %s service is already running!", kDisplayName);
        exitStatus = 1;
    } else if (reply == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kDisplayName, programWord));
    } else {
        wxString ignored;
        sendIPCRequest("SHOW", ignored, error);
    }
    return true;
}

wxString LocalApplication::pidFilePath() const
{
    wxString path = wxString::Format("/var/run/%s.pid", wxFileName(programWord).GetFullName());
    return path.Left(254);
}

bool LocalApplication::becomeDaemon()
{
    if (vhciAccessMissing() && geteuid() != 0) {
        responseOutputter("Please run with sudo");
        exitStatus = 1;
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        exitStatus = 1;
        return false;
    }
    if (pid > 0)
        std::exit(0);

    // Files get their modes explicitly; the mask only keeps others from writing.
    umask(022);
    if (setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        exitStatus = 1;
        return false;
    }
    if (chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        exitStatus = 1;
        return false;
    }
    if (wxDirExists("/var/run")) {
        wxCharBuffer path = pidFilePath().mb_str(wxConvLibc);
        UniqueFd fd(open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            int err = errno;
            std::fprintf(stderr, "Error %d creating daemon pid file, %s", err, std::strerror(err));
        } else {
            char text[32];
            int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
            if (write(fd.get(), text, static_cast<size_t>(len)) != len) {
                int err = errno;
                std::fprintf(stderr, "Error %d writing daemon pid file, %s", err, std::strerror(err));
            }
        }
    }
    // Standard descriptors point to /dev/null, so a later open cannot land on 0-2.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    return true;
}

void LocalApplication::installLogTarget()
{
    if (logOption.empty()) {
        if (daemon)
            logTarget = new PosixEventLog();
        else
            logTarget = new MemoryCustomLog();
    } else if (logOption == "OSEventLog") {
        logTarget = new PosixEventLog();
    } else {
        logTarget = new FileCustomLog(logOption);
    }
    if (dynamic_cast<PosixEventLog*>(logTarget) != nullptr)
        openlog(kDisplayName, LOG_CONS, 0);
    delete wxLog::SetActiveTarget(logTarget);
}

void LocalApplication::initializeAndLoadConfig()
{
    ConfigStore::Choice choice = ConfigStore::choose(configPath, wxStandardPaths::Get().GetExecutablePath());
    configPath = choice.path;
    config.open(choice);
    wxLogMessage(choice.logFormat, configPath);
}

void LocalApplication::initAdminIfSet()
{
    if (!admin)
        admin = readConfigBool("/General/AdminMode", false);
    if (admin)
        wxLogMessage("Administrator mode");
}

bool LocalApplication::preloadVhciDriver()
{
    if (vhciDriverPresent())
        return true;
    errno = 0;
    int rc = std::system("modprobe vhci-hcd");
    if (rc == -1 || errno != 0) {
        int err = errno;
        std::fprintf(stderr, "Error %d modprobing vhci, %s", err, std::strerror(err));
    }
    if (vhciDriverPresent())
        return true;

    const char* pairs[2][2] = {{"usbip-core.ko", "vhci-hcd.ko"},
                               {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"}};
    auto output = [this](const wxString& text) { responseOutputter(text); };
    for (const auto& pair : pairs) {
        if (!pathExists(pair[0]) || !pathExists(pair[1]))
            continue;
        if (loadModule(pair[0], output) && loadModule(pair[1], output) && vhciDriverPresent())
            return true;
        break;
    }
    responseOutputter("");
    wxLogError("Error preloading client driver, %s", "");
    return false;
}

bool LocalApplication::startIPCServer()
{
    ipcServer = new PosixIPCServer(this, daemon);
    if (ipcServer->start()) {
        wxLogMessage("IPC available at %s", ipcServer->describeEndpoint());
        controller = new ConsoleController(logOption, this, admin);
        if (daemon)
            wxLogMessage("%s is running as a service", kDisplayName);
        return true;
    }
    ipcServer->stop();
    delete ipcServer;
    ipcServer = nullptr;
    if (daemon) {
        responseOutputter(wxString::Format("%s cannot be started", kDisplayName));
        exitStatus = 1;
        return false;
    }
    controller = new ConsoleController(logOption, this, admin);
    return true;
}

bool LocalApplication::OnInitImpl()
{
    if (!controlRequest.empty()) {
        runControlMode();
        return false;
    }
    if (probeRunningInstance())
        return false;
    if (daemon && !becomeDaemon())
        return false;

    bindHandlers();
    installLogTarget();

    wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersionText, __DATE__, __TIME__);
    if (platformPaths.isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());

    initializeAndLoadConfig();
    setCurrentLanguageCode(chooseLanguageCode(languageOption, readConfigString("/General/Language", "EN-US")));
    if (!autoFindDefault)
        writeConfigBool("/General/AutoFind", false);
    initAdminIfSet();

    bool privilegeMissing = vhciAccessMissing() && geteuid() != 0;
    if (privilegeMissing)
        responseOutputter("Please run with sudo");
    if (!preloadVhciDriver() || privilegeMissing) {
        exitStatus = 1;
        return false;
    }

    qualifyByName = readConfigBool("/General/QualifyByName", true);
    qualifyByInterface = readConfigBool("/General/QualifyByInterface", false);

    if (!startIPCServer())
        return false;
    connectionManager = new ConnectionManager(this, &clientDriver);
    controller->start();
    return true;
}

// ---- shut-down chain -----------------------------------------------------------

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!eventbus::takePayload(event, request))
        return;
    ClientDriver* driver = clientDriver.load();
    if (request.askIfBusy && driver != nullptr && driver->boundDeviceCount() != 0) {
        if (askQuestion(lookupLanguageString("QUIT_WHILE_USING_MSG")) == wxNO)
            return;
    }
    eventbus::post(driver != nullptr ? ID_STOP_CLIENT_DRIVER : ID_STOP_CONNECTION_MANAGER);
}

void LocalApplication::handleAppCleanup(wxThreadEvent&)
{
    unbindHandlers();
    delayedUse.stop();
    if (ipcServer != nullptr) {
        ipcServer->stop();
        delete ipcServer;
        ipcServer = nullptr;
    }
    delete controller;
    controller = nullptr;
    delete clientDriver.exchange(nullptr);
    delete connectionManager;
    connectionManager = nullptr;

    config.flush();
    if (daemon)
        app->ExitMainLoop();
    config.close(deleteConfigOnExit);
    wxLog::FlushActive();

    if (!daemon)
        std::exit(0);
    wxCharBuffer path = pidFilePath().mb_str(wxConvLibc);
    if (unlink(path.data()) != 0 && errno != ENOENT) {
        int err = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", err, std::strerror(err));
    }
}

// ---- application requests -------------------------------------------------

void LocalApplication::toggleLookup(const wxString& key, bool def, std::initializer_list<const char*> services)
{
    bool old = readConfigBool(key, def);
    writeConfigBool(key, !old);
    for (const char* name : services) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = old ? 1 : 0;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&)
{
    toggleLookup("/General/AutoFind", autoFindDefault, {"Bonjour", "Bonjour SSL"});
}

void LocalApplication::handleToggleReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/ReverseLookup", false, {"Reverse"});
}

void LocalApplication::handleToggleSSLReverseLookup(wxThreadEvent&)
{
    toggleLookup("/General/SSLReverseLookup", false, {"SSLReverse"});
}

void LocalApplication::handleAutoFindOff(wxThreadEvent&)
{
    writeConfigBool("/General/AutoFind", false);
    for (const char* name : {"Bonjour", "Bonjour SSL"}) {
        LookupStateControlEvent control;
        control.name = name;
        control.command = 1;
        eventbus::postPayload(ID_LOOKUP_STATE_CONTROL, control);
    }
}

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload question;
    if (!eventbus::takePayload(event, question))
        return;
    wxLogMessage("Unable to get password with no GUI");
    if (question.rendezvous)
        question.rendezvous->answer(wxString());
}

void LocalApplication::handleTextCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (!eventbus::takePayload(event, command))
        return;
    wxString upper = command.string.Upper();
    wxString rest = command.string.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (!rest.empty()) {
            ensureClientDriver();
            eventbus::postString(ID_DRIVER_TEXT_COMMAND, rest);
        }
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty())
            eventbus::postString(ID_SET_USER_OPTION, rest);
    }
}

void LocalApplication::handleSetUserOption(wxThreadEvent& event)
{
    const wxString option = event.GetString();
    if (option == "traceMsgs=on")
        traceMsgs = true;
    else if (option == "traceMsgs=off")
        traceMsgs = false;
}

void LocalApplication::handleInstallServiceRequest(wxThreadEvent&)
{
    ClientDriver* driver = clientDriver.load();
    if (driver != nullptr && driver->boundDeviceCount() > 0) {
        eventbus::postPayload(ID_SHOW_MESSAGE,
                              MessageBoxEvent(lookupLanguageString("INSTALL_SERVICE_BUSY_USING_MSG"), MessageBoxStyle::Error));
        return;
    }
    AppExitRequestPayload request;
    request.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, request);
}

void LocalApplication::handleToggleDebugMode(wxThreadEvent&)
{
    std::size_t connections = connectionManager != nullptr ? connectionManager->connectionCount() : 0;
    if (connections == 0) {
        eventbus::postPayload(ID_SHOW_MESSAGE,
                              MessageBoxEvent("Please connect to a server before using Debug Mode", MessageBoxStyle::Error));
        return;
    }
    if (connections > 1) {
        eventbus::postPayload(ID_SHOW_MESSAGE,
                              MessageBoxEvent("Please connect to only *one* server before using Debug Mode", MessageBoxStyle::Error));
        return;
    }
    if (!debugMode && askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like "
                                  "to use Debug Mode?") != wxYES)
        return;
    ensureClientDriver();
    debugMode = !debugMode;
    if (debugMode)
        debugMarker = wxString::Format("%lld", static_cast<long long>(wxGetUTCTimeUSec().GetValue()));
    SetDebugLevelPayload level;
    level.level = debugMode ? 1 : 0;
    level.text = debugMarker;
    eventbus::postPayload(ID_SET_DRIVER_DEBUG_LEVEL, level);
    if (!debugMode)
        eventbus::post(ID_DEBUG_MODE_FINISHED);
}

void LocalApplication::handleDebugModeFinished(wxThreadEvent&)
{
    wxSleep(1);
    sync();
    // Read and written here, not by a root shell redirecting into a path
    // that any local user could have prepared.
    int err = 0;
    const wxScopedCharBuffer marker = debugMarker.mb_str(wxConvLibc);
    if (!DebugExtract::write(kSystemLogPath, kDebugExtractPath, marker.data() != nullptr ? marker.data() : "", err))
        std::fprintf(stderr, "Error %d at debug finished, %s", err, std::strerror(err));
    eventbus::postPayload(ID_SHOW_MESSAGE,
                          MessageBoxEvent("Debugging information can be found on this machine in "
                                          "/tmp/velkaro_driver.log",
                                          MessageBoxStyle::Information));
}

// ---- connection mirror ------------------------------------------------------------

// Bound before the connection manager and the client driver, so it sees a
// snapshot after they did.
void LocalApplication::handleAppConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent snapshot;
    if (!eventbus::takePayload(event, snapshot))
        return;
    connectionStates.connectionChanged(snapshot);
    if (!linkAlive(snapshot.state))
        passwords.dropAttempts(snapshot.connectionId);
}

void LocalApplication::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!eventbus::takePayload(event, device))
        return;
    // Held through the decision and the events it posts.
    ThreadOwnedMutex::Locker lock(connectionStates.mutex());
    const bool useNow = connectionStates.deviceChanged(
        device, [this](const DeviceEvent& d, const ConnectionEvent& c) { return autoUseFreeDevice(d, c); });
    if (useNow)
        eventbus::postPayload(ID_USE_DEVICE, QualifiedAddressPayload(device.address, device.connectionId));
}

void LocalApplication::handleQueueUseWhenFree(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    connectionStates.queueUseWhenFree(device.address, device.connectionId);
}

bool LocalApplication::autoUseFreeDevice(const DeviceEvent& device, const ConnectionEvent& connection)
{
    return autoUse.decideFreeDevice(device, connection);
}

// ---- acknowledgements and passwords ------------------------------------------------

void LocalApplication::runClientHooks(ClientHooks::Moment moment, const DeviceEvent& device,
                                      const ConnectionEvent& connection, uint32_t address)
{
    ClientHooks(*this, qualifyByName, qualifyByInterface).run(moment, device, connection, address);
}

void LocalApplication::noteUseAttempt(uint32_t address, uint16_t connectionId)
{
    passwords.noteUseAttempt(address, connectionId);
}

wxString LocalApplication::presavedPasswordFor(uint32_t address, uint16_t connectionId)
{
    return passwords.presavedPasswordFor(address, connectionId);
}

void LocalApplication::handleBindAck(wxThreadEvent& event)
{
    event.Skip();
    BindAckEvent ack;
    if (!eventbus::takePayload(event, ack))
        return;
    if (ack.result == 0)
        handleBindAckSucceeded(ack);
    else
        handleBindAckFailed(ack);
}

void LocalApplication::handleBindAckSucceeded(const BindAckEvent& ack)
{
    acks.bindSucceeded(ack);
}

void LocalApplication::handleBindAckFailed(const BindAckEvent& ack)
{
    acks.bindFailed(ack);
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event)
{
    event.Skip();
    UnbindAckEvent ack;
    if (eventbus::takePayload(event, ack))
        acks.unbindAcknowledged(ack);
}

void LocalApplication::handleForgetPresavedPassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload request;
    if (eventbus::takePayload(event, request))
        passwords.forget(request.address, request.connectionId, request.string);
}

// ---- auto-use -----------------------------------------------------------------------

wxString LocalApplication::serverQualifier(const wxString& serverName, const wxString& serverSerial,
                                           const wxString& interfaceName) const
{
    return autoUse.serverQualifier(serverName, serverSerial, interfaceName);
}

wxString LocalApplication::toggleAutoUseKey(const wxString& key)
{
    return autoUse.toggleKey(key);
}

void LocalApplication::postToggleAutoUse(uint32_t address, uint16_t connectionId, int eventId)
{
    autoUse.postToggle(address, connectionId, eventId);
}

wxString LocalApplication::getClientStateXML()
{
    // Held until the document is printed; each configuration read and peer
    // address look-up inside takes and releases its own lock.
    ThreadOwnedMutex::Locker lock(connectionStates.mutex());
    ClientStateXML::Qualifying qualifying;
    qualifying.byName = qualifyByName;
    qualifying.byInterface = qualifyByInterface;
    return ClientStateXML::document(connectionStates.states(), *this, qualifying);
}

void LocalApplication::handleToggleAutoUseAll(wxThreadEvent&)
{
    autoUse.toggleAll();
}

void LocalApplication::handleToggleAutoUseHub(wxThreadEvent& event)
{
    ToggleAutoUsePayload payload;
    if (eventbus::takePayload(event, payload))
        autoUse.toggleHub(payload);
}

void LocalApplication::toggleDeviceRule(wxThreadEvent& event, AutoUseRules::DeviceRule rule)
{
    ToggleAutoUsePayload payload;
    if (eventbus::takePayload(event, payload))
        autoUse.toggleDeviceRule(payload, rule);
}

void LocalApplication::handleToggleAutoUseDevicePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::DevicePort);
}

void LocalApplication::handleToggleAutoUseDevice(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::Device);
}

void LocalApplication::handleToggleAutoUsePort(wxThreadEvent& event)
{
    toggleDeviceRule(event, AutoUseRules::DeviceRule::Port);
}

void LocalApplication::requestToggle(wxThreadEvent& event, int toggleId)
{
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        postToggleAutoUse(device.address, device.connectionId, toggleId);
}

void LocalApplication::handleRequestAutoUseDevicePort(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_DEVICE_PORT);
}

void LocalApplication::handleRequestAutoUseDevice(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_DEVICE);
}

void LocalApplication::handleRequestAutoUsePort(wxThreadEvent& event)
{
    requestToggle(event, ID_TOGGLE_AUTO_USE_PORT);
}

void LocalApplication::handleRequestAutoUseHub(wxThreadEvent& event)
{
    autoUse.requestHub(event.GetString());
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event)
{
    ClearAutoUsePayload request;
    if (eventbus::takePayload(event, request) && request.pattern == "*")
        config.deleteGroup("/AutoShare");
}

// ---- use, stop using, hooks and device commands ----------------------------------

void LocalApplication::handleUseDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    // A new attempt: a saved password may be offered once again.
    noteUseAttempt(device.address, device.connectionId);
    UseRequests(*this, connectionStates, qualifyByName, qualifyByInterface)
        .useDevice(device.address, device.connectionId, [this] { return ensureClientDriver(); });
}

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (!eventbus::takePayload(event, device))
        return;
    UseRequests(*this, connectionStates, qualifyByName, qualifyByInterface)
        .stopUsingDevice(device.address, device.connectionId, admin || daemon);
}

void LocalApplication::handleStopUsingAllLocal(wxThreadEvent&)
{
    UseRequests(*this, connectionStates, qualifyByName, qualifyByInterface).stopUsingAllLocal();
}

void LocalApplication::handleStopUsingAll(wxThreadEvent& event)
{
    StringPayload hub;
    if (!eventbus::takePayload(event, hub))
        return;
    UseRequests(*this, connectionStates, qualifyByName, qualifyByInterface).stopUsingAll(hub.string);
}

void LocalApplication::handleSetClientEventHook(wxThreadEvent& event)
{
    AddressConnIdStringPayload setting;
    wxString key, value;
    if (!eventbus::takePayload(event, setting) || !ClientHooks::parseSetting(setting.string, key, value))
        return;
    // The deletion reaches the file with the next flush.
    if (value == "REMOVE")
        config.deleteEntry(key);
    else
        writeConfigString(key, value);
}

void LocalApplication::handleCustomEvent(wxThreadEvent& event)
{
    AddressConnIdStringPayload command;
    if (!eventbus::takePayload(event, command))
        return;
    DeviceCommands(*this, connectionStates).customEvent(command.address, command.connectionId, command.string);
}

void LocalApplication::handlePowerCyclePort(wxThreadEvent& event)
{
    QualifiedAddressPayload device;
    if (eventbus::takePayload(event, device))
        DeviceCommands::powerCyclePort(device.address, device.connectionId, delayedUse);
}

void LocalApplication::handleRenameDevice(wxThreadEvent& event)
{
    AddressConnIdStringPayload nickname;
    if (!eventbus::takePayload(event, nickname))
        return;
    DeviceCommands(*this, connectionStates).renameDevice(nickname.address, nickname.connectionId, nickname.string);
}

void LocalApplication::handleIgnoreDevice(wxThreadEvent& event)
{
    IgnoreDevicePayload ignore;
    if (eventbus::takePayload(event, ignore))
        eventbus::postPayload(ID_SEND_IGNORE_DEVICE, ignore);
}

void LocalApplication::handleSetDeviceComPort(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload port;
    if (eventbus::takePayload(event, port))
        DeviceCommands(*this, connectionStates).setDeviceComPort(port.address, port.connectionId, port.string);
}
