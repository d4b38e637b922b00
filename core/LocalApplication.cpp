/*
 * Runs the client's life on the main thread. OnInitImpl does one of three things: it sends one
 * control request and stops, it gives way to a running instance, or it starts the program.
 * Starting means becoming a daemon when asked, installing the log target, loading the
 * configuration and language, checking module access, starting the control server and then making
 * the connection manager. The configuration and address queries forward to config and
 * connectionManager. Shut-down runs through events: handleAppExitRequest posts the first stop, and
 * handleAppCleanup releases the components in order and ends the process or the main loop.
 */
#include "core/LocalApplication.h"

#include "core/AppExitRequestPayload.h"
#include "core/ConsoleController.h"
#include "core/DaemonProcess.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/GetPasswordPayload.h"
#include "core/LanguageText.h"
#include "core/MemoryCustomLog.h"
#include "core/PlatformPaths.h"
#include "core/PosixEventLog.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"
#include "devices/DeviceHandlers.h"
#include "discovery/LookupServices.h"
#include "discovery/LookupToggles.h"
#include "ipc/IPCClient.h"
#include "ipc/IPCEndpoints.h"
#include "ipc/PosixIPCServer.h"
#include "link/ConnectionManager.h"
#include "usbip/DriverRequests.h"
#include "usbip/LinuxClientDriver.h"
#include "usbip/SysfsVhciPorts.h"
#include "usbip/VhciModule.h"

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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// The exit status that start-up sets: 1 for a refused start or a FAILED control reply, and 2 for
// an ERROR reply or a request that could not be sent.
int exitStatus = 0;

namespace {
// How long a start waits for an instance on its way out to end.
constexpr int kInstanceEndWaitS = 20;

// Gone, or a zombie its parent has not reaped yet.
bool processEnded(pid_t pid)
{
    // Signal 0 only probes. A failure with ESRCH means no such process, and any other failure,
    // such as EPERM, counts as still running.
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    // At most 511 bytes are read, leaving room for the terminator. A stat file that cannot be
    // opened or read counts as not ended.
    const ssize_t n = fd.valid() ? read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The command name in parentheses may itself contain ")" or spaces, so the last ")" is used.
    // The state letter follows it after one space, and Z marks a zombie.
    const char* end = std::strrchr(text, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}
}  // namespace

// The components get callbacks rather than values, because the connection manager and driver are
// only made later in start-up. Each count hook reports zero while its object is missing.
LocalApplication::LocalApplication()
    : devices(std::make_unique<DeviceHandlers>(
          *this, config, qualifyByName, qualifyByInterface, [this] { return ensureClientDriver(); },
          [this] { return admin || daemon; })),
      lookupToggles(std::make_unique<LookupToggles>(*this)),
      driverRequests(std::make_unique<DriverRequests>(
          DriverRequests::Hooks{
              [this] { return ensureClientDriver(); },
              [this] { return connectionManager ? connectionManager->connectionCount() : std::size_t{0}; },
              [this] { return driverOwner ? driverOwner->boundDeviceCount() : std::size_t{0}; },
              [this](const wxString& question) { return askQuestion(question); }},
          traceMsgs))
{
}

LocalApplication::~LocalApplication() = default;

// ---- Application: configuration -------------------------------------------

bool LocalApplication::reportRefusedWrite(bool written, const wxString& key)
{
    // Only a refused write is logged, with the key made valid text first. The result is passed on
    // unchanged so that callers can still test it.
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
    return connectionManager ? connectionManager->getConnectionIPAsString(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return connectionManager ? connectionManager->getSSLPeerInfoString(connectionId) : wxString();
}

// ---- process-wide hooks ----------------------------------------------------

void LocalApplication::assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                                     const wxString& msg)
{
    // The text goes to both syslog and standard error in the C library's locale encoding. An empty
    // string is used when the conversion gives nothing.
    wxString text = wxString::Format("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg);
    wxCharBuffer native = text.mb_str(wxConvLibc);
    const char* chars = native.data() ? native.data() : "";
    syslog(LOG_ERR, "%s", chars);
    std::fprintf(stderr, "%s\n", chars);
}

// Runs from the main loop (the library defers the signal), so logging and
// queueing are safe here. Ctrl-C (SIGINT) ends the client the same way.
void LocalApplication::handleSigterm(int signal)
{
    // SIGINT and SIGTERM share this handler, and only the syslog text differs.
    syslog(LOG_INFO, "%s",
           signal == SIGINT ? "Caught SIGINT, shutting down client" : "Caught SIGTERM, shutting down client");
    AppExitRequestPayload payload;
    // A signal quits even while devices are bound, without the question that handleAppExitRequest
    // would otherwise ask.
    payload.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, payload);
}


// ---- user output -------------------------------------------------------------

void LocalApplication::responseOutputter(const wxString& text)
{
    // With a redirect path, each reply replaces the file's contents because of O_TRUNC. When the
    // file cannot be opened, the reply goes to the log instead.
    if (!redirectPath.empty()) {
        // wxFile would open it inheritable by the commands we start.
        wxCharBuffer path = redirectPath.fn_str();
        const int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // wxFile takes the descriptor, and Close releases it.
            wxFile file(fd);
            file.Write(text + "\n", wxConvUTF8);
            file.Close();
        } else {
            wxLogMessage("%s", text);
        }
        return;
    }
    // Replies are UTF-8 whatever the locale says; the C library's conversion
    // would print nothing for a text it cannot represent.
    if (daemon) {
        wxMessageOutputStderr(stderr, wxConvUTF8).Output(text);
        return;
    }
    // puts adds the newline, and the flush makes the reply appear before the process goes on or
    // exits.
    std::puts(text.utf8_str().data());
    std::fflush(stdout);
}

int LocalApplication::askQuestion(const wxString& question)
{
    // With no user to ask, every question is answered yes, so DriverRequests' question hook gets
    // wxYES here.
    wxLogMessage("%s -> defaulting to YES", question);
    return wxYES;
}

void LocalApplication::startClientDriver()
{
    // A driver that already exists is kept, and a second call does nothing.
    if (clientDriver != nullptr)
        return;
    // Published before it starts: from then on protocol handlers hand it replies.
    auto driver = std::make_unique<LinuxClientDriver>(this, connectionManager.get(), &traceMsgs,
                                                      std::make_unique<SysfsVhciPorts>());
    // The pointer is stored with release ordering before start() runs. If the start fails, it is
    // cleared again and the driver is destroyed when the unique_ptr leaves scope.
    clientDriver.store(driver.get(), std::memory_order_release);
    if (driver->start()) {
        // driverOwner owns the driver, and clientDriver holds only the published raw pointer.
        driverOwner = std::move(driver);
        return;
    }
    clientDriver.store(nullptr, std::memory_order_release);
    responseOutputter(wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running "
                                       "%s again.",
                                       kDisplayName, kDisplayName));
}

bool LocalApplication::ensureClientDriver()
{
    // The driver is started on first need. After a failed start clientDriver stays null, so each
    // later call tries again.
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
        {ID_GET_PASSWORD, &LocalApplication::handleSynchronousGetPassword},
    };
    return table;
}

void LocalApplication::bindHandlers()
{
    // The order is the application's own table, then the lookup toggles, the driver requests and
    // the devices. unbindHandlers undoes them in the same order.
    bindEvents(*app, this, bindings());
    lookupToggles->bind(*app);
    driverRequests->bind(*app);
    devices->bind(*app);
}

void LocalApplication::unbindHandlers()
{
    unbindEvents(*app, this, bindings());
    lookupToggles->unbind(*app);
    driverRequests->unbind(*app);
    devices->unbind(*app);
}

void LocalApplication::runControlMode()
{
    wxString reply, error;
    // The exit status follows the reply's first word: FAILED gives 1, ERROR gives 2 and anything
    // else leaves 0. A request that cannot be sent prints its error and gives 2.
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
    // No answer means no instance is running, so this process goes on starting.
    if (!sendIPCRequest("IS SERVICE", reply, error))
        return false;
    // An instance that refuses SHOW is on its way out: once it has gone this
    // one starts, else nothing would run after it.
    wxString shown;
    if (sendIPCRequest("SHOW", shown, error) && shown.StartsWith("FAILED")) {
        if (awaitInstanceEnd())
            return false;
        responseOutputter(wxString::Format("%s did not start: the running instance did not end within %d seconds",
                                           kDisplayName, kInstanceEndWaitS));
        exitStatus = 1;
        return true;
    }
    // A second daemon is an error. An interactive start prints a hint only when the running
    // instance answers TRUE, and otherwise stops without a message.
    if (daemon) {
        wxLogError("An instance of %s service is already running!", kDisplayName);
        exitStatus = 1;
    } else if (reply == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kDisplayName, programWord));
    }
    return true;
}

bool LocalApplication::awaitInstanceEnd()
{
    // Its endpoints go before its last steps (the configuration's flush
    // among them), so the process itself is waited for where it is known.
    const pid_t pid = socketInstancePid(std::string(kIPCSocketDir) + "/" + kIPCSocketName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kInstanceEndWaitS);
    do {
        wxString reply, error;
        // The wait ends once the process has ended, or is unknown, and the endpoint no longer
        // answers. It checks every 100 ms for at most 20 seconds, which is about 200 tries.
        if ((pid <= 0 || processEnded(pid)) && !sendIPCRequest("IS SERVICE", reply, error))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}


bool LocalApplication::becomeDaemon()
{
    // Without module access only root may go on. This is checked before becoming a daemon.
    if (VhciModule::accessMissing() && geteuid() != 0) {
        responseOutputter("Please run with sudo");
        exitStatus = 1;
        return false;
    }
    // The daemon works in "/": paths typed relative to the starting
    // directory are fixed before it changes there.
    const auto fromHere = [](wxString& path) {
        if (path.empty())
            return;
        wxFileName name(path);
        name.MakeAbsolute();
        path = name.GetFullPath();
    };
    fromHere(configPath);
    // OSEventLog is a keyword, not a path, so it is left as it is.
    if (logOption != "OSEventLog")
        fromHere(logOption);
    fromHere(redirectPath);
    // A failure here stops start-up with status 1.
    if (!daemonProcess_.become(DaemonProcess::pidFilePath(programWord))) {
        exitStatus = 1;
        return false;
    }
    return true;
}

void LocalApplication::installLogTarget()
{
    // With no log option, a daemon logs to the event log and an interactive run logs to memory.
    // OSEventLog chooses the event log explicitly, and any other value is taken as a file path.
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
    // openlog is called only for the event-log target, with the display name as ident and
    // LOG_CONS.
    if (dynamic_cast<PosixEventLog*>(logTarget) != nullptr)
        openlog(kDisplayName, LOG_CONS, 0);
    // SetActiveTarget returns the previous target, which is deleted here.
    delete wxLog::SetActiveTarget(logTarget);
}

bool LocalApplication::initializeAndLoadConfig()
{
    // choose may change the path, so configPath then names the file actually used.
    ConfigStore::Choice choice = ConfigStore::choose(configPath, wxStandardPaths::Get().GetExecutablePath());
    configPath = choice.path;
    // Run on defaults instead, every change the user makes would be lost.
    const wxString unusable = ConfigStore::unusableReason(configPath);
    if (!unusable.empty()) {
        const wxString text = wxString::Format("Cannot use the configuration file %s: %s", configPath, unusable);
        wxLogError("%s", text);
        wxMessageOutputStderr(stderr, wxConvUTF8).Output(text);
        exitStatus = 1;
        return false;
    }
    config.open(choice);
    // choice.logFormat is the format, with the path as its single argument.
    wxLogMessage(choice.logFormat, configPath);
    return true;
}

void LocalApplication::initAdminIfSet()
{
    // An admin flag already set, for example from the command line, wins. Otherwise the
    // configuration decides.
    if (!admin)
        admin = readConfigBool("/General/AdminMode", false);
    if (admin)
        wxLogMessage("Administrator mode");
}


bool LocalApplication::startIPCServer()
{
    ipcServer = std::make_unique<PosixIPCServer>(this, daemon);
    // On success, the console controller is made with the same admin flag. On failure, an
    // interactive run still gets a controller but no control endpoint, while a daemon stops with
    // status 1.
    if (ipcServer->start()) {
        wxLogMessage("IPC available at %s", ipcServer->describeEndpoint());
        controller = std::make_unique<ConsoleController>(logOption, this, admin);
        if (daemon)
            wxLogMessage("%s is running as a service", kDisplayName);
        return true;
    }
    ipcServer->stop();
    ipcServer.reset();
    if (daemon) {
        responseOutputter(wxString::Format("%s cannot be started", kDisplayName));
        exitStatus = 1;
        return false;
    }
    controller = std::make_unique<ConsoleController>(logOption, this, admin);
    return true;
}

bool LocalApplication::OnInitImpl()
{
    // A control request makes this a one-shot client: it sends the request, prints the reply and
    // returns false, so the program ends with exitStatus.
    if (!controlRequest.empty()) {
        runControlMode();
        return false;
    }
    if (probeRunningInstance())
        return false;
    // Ctrl-C takes the shut-down chain too (devices stopped, endpoints
    // removed); before this point it ends the process at once.
    app->SetSignalHandler(SIGINT, &LocalApplication::handleSigterm);
    if (daemon && !becomeDaemon())
        return false;
    if (!startComponents()) {
        // The pid would otherwise name a process that has gone.
        if (daemon)
            DaemonProcess::removePidFile(DaemonProcess::pidFilePath(programWord));
        return false;
    }
    // reportStarted runs only after every component has started.
    if (daemon)
        daemonProcess_.reportStarted();
    return true;
}

bool LocalApplication::startComponents()
{
    bindHandlers();
    installLogTarget();

    wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersionText, __DATE__, __TIME__);
    if (platformPaths.isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());

    if (!initializeAndLoadConfig())
        return false;
    // The code is set here, before the control server and connection threads start. A command-line
    // value wins over /General/Language, which defaults to EN-US.
    setCurrentLanguageCode(chooseLanguageCode(languageOption, readConfigString("/General/Language", "EN-US")));
    // AutoFind is written only when the default is off. Otherwise the stored value is left alone.
    if (!autoFindDefault)
        writeConfigBool("/General/AutoFind", false);
    initAdminIfSet();

    bool privilegeMissing = VhciModule::accessMissing() && geteuid() != 0;
    if (privilegeMissing)
        responseOutputter("Please run with sudo");
    // preload runs even without privilege and reports its own text. Either failure then ends
    // start-up with status 1.
    if (!VhciModule::preload([this](const wxString& text) { responseOutputter(text); }) || privilegeMissing) {
        exitStatus = 1;
        return false;
    }

    qualifyByName = readConfigBool("/General/QualifyByName", true);
    qualifyByInterface = readConfigBool("/General/QualifyByInterface", false);

    if (!startIPCServer())
        return false;
    // The connection manager is made after the control server and controller, and gets the address
    // of clientDriver so that it sees the driver once published. controller->start comes last.
    connectionManager = std::make_unique<ConnectionManager>(this, &clientDriver, &LookupServices::make);
    controller->start();
    return true;
}

// ---- shut-down chain -----------------------------------------------------------

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    if (!eventbus::takePayload(event, request))
        return;
    ClientDriver* driver = driverOwner.get();
    // The question is asked only when a driver has bound devices. A NO answer cancels the exit,
    // and nothing is posted.
    if (request.askIfBusy && driver != nullptr && driver->boundDeviceCount() != 0) {
        if (askQuestion(lookupLanguageString("QUIT_WHILE_USING_MSG")) == wxNO)
            return;
    }
    exitUnderWay = true;
    // Without a driver, the chain starts at the connection manager's stop.
    eventbus::post(driver != nullptr ? ID_STOP_CLIENT_DRIVER : ID_STOP_CONNECTION_MANAGER);
}

void LocalApplication::handleAppCleanup(wxThreadEvent&)
{
    // Handlers go first, so no event reaches a component being destroyed. Then the devices,
    // control server and controller go. The published driver pointer is cleared before the driver
    // itself is freed, and the connection manager goes last.
    unbindHandlers();
    devices->stop();
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    controller.reset();
    clientDriver.store(nullptr);
    driverOwner.reset();
    connectionManager.reset();

    // The configuration is flushed before the main loop is told to exit, and closed afterwards
    // with deleteConfigOnExit passed on.
    config.flush();
    if (daemon)
        app->ExitMainLoop();
    config.close(deleteConfigOnExit);
    wxLog::FlushActive();

    // An interactive run ends here with status 0. A daemon removes its pid file and returns,
    // leaving the main loop to end.
    if (!daemon)
        std::exit(0);
    DaemonProcess::removePidFile(DaemonProcess::pidFilePath(programWord));
}

// ---- application requests -------------------------------------------------

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload question;
    if (!eventbus::takePayload(event, question))
        return;
    wxLogMessage("Unable to get password with no GUI");
    // The asker gets an empty text as its answer. Without a rendezvous, no answer is sent.
    if (question.rendezvous)
        question.rendezvous->answer(wxString());
}

// ---- views for the control endpoints ----------------------------------------------

ConnectionMirror& LocalApplication::connectionMirror()
{
    return devices->connectionMirror();
}

wxString LocalApplication::getClientStateXML()
{
    return devices->getClientStateXML();
}
