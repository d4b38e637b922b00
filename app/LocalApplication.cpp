/*
 * Runs the client's start-up and shut-down and forwards configuration reads and writes to
 * `config_`. A control request (`-t`) sends one request to a running instance and ends start-up;
 * otherwise the process probes for another instance, may turn into a daemon, and then starts its
 * components in a fixed order: handlers, log target, configuration, language, privilege check, IPC
 * server, connection manager, controller. Shut-down travels through the event bus: an accepted
 * exit request posts a stop event, and the clean-up handler unbinds, stops and destroys the
 * components before the process ends. The client driver is made on first need and published
 * through the atomic `clientDriver_` while `driverOwner_` owns it. `exitStatus` carries the
 * outcome to `main`.
 */
#include "app/LocalApplication.h"

#include "core/AppExitRequestPayload.h"
#include "core/ConsoleController.h"
#include "core/DaemonProcess.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/GetPasswordPayload.h"
#include "core/JoinableThread.h"
#include "core/LanguageText.h"
#include "core/MemoryCustomLog.h"
#include "core/PlatformPaths.h"
#include "core/PosixEventLog.h"
#include "core/UniqueFd.h"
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
#include <wx/evtloop.h>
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

// Stays 0 on success; 1 marks a failed start or a FAILED reply, and 2 marks an ERROR reply or a
// control request that got no reply.
int exitStatus = 0;

namespace {
// How long a start waits for an instance on its way out to end.
constexpr int kInstanceEndWaitS = 20;

// Gone, or a zombie its parent has not reaped yet.
bool processEnded(pid_t pid)
{
    // Signal 0 only tests whether the process exists; ESRCH means it is gone, while any other
    // error, such as EPERM, means it still exists.
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    // The stat line reads "pid (comm) state ...", and comm may itself hold ')' or spaces.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    // One byte is kept for the terminator; an unreadable file counts as a process still running.
    const ssize_t n = fd.valid() ? read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The last ')' ends comm, so for "42 (a) b) Z 1" the state letter two places after it is 'Z',
    // a zombie.
    const char* end = std::strrchr(text, ')');
    return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}
}  // namespace

// Each component gets hooks back into the application. The DriverRequests counts report 0 while
// the connection manager or the driver does not exist yet.
LocalApplication::LocalApplication()
    : devices_(std::make_unique<DeviceHandlers>(
          *this, qualifyByName_, qualifyByInterface_, [this] { return ensureClientDriver(); },
          [this] { return admin_ || daemon_; },
          [this](uint32_t address, uint16_t connectionId) { return deviceAttached(address, connectionId); })),
      lookupToggles_(std::make_unique<LookupToggles>(*this)),
      driverRequests_(std::make_unique<DriverRequests>(
          DriverRequests::Hooks{
              [this] { return ensureClientDriver(); },
              [this] { return connectionManager_ ? connectionManager_->connectionCount() : std::size_t{0}; },
              [this] { return driverOwner_ ? driverOwner_->boundDeviceCount() : std::size_t{0}; },
              [this](const wxString& question) { return askQuestion(question); }},
          traceMsgs_))
{
}

LocalApplication::~LocalApplication() = default;

void LocalApplication::MainLoopEnd::operator()(wxEventLoopBase* loop) const
{
    // Clears the published active loop only when it is this one, so no thread can reach a loop
    // that has been deleted.
    if (wxEventLoopBase::GetActive() == loop)
        wxEventLoopBase::SetActive(nullptr);
    delete loop;
}

// ---- Application: configuration -------------------------------------------

bool LocalApplication::applyConfig(const ConfigEdits& edits)
{
    if (config_.apply(edits))
        return true;
    // Only the first key of the batch is named; an empty batch logs an empty key.
    wxLogError("The configuration refused a write of %s",
               edits.empty() ? wxString() : edits.edits().front().key);
    return false;
}

bool LocalApplication::queryConfigString(const wxString& key, wxString& out)
{
    return config_.queryString(key, out);
}

bool LocalApplication::queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def)
{
    return config_.queryStringDefault(key, out, def);
}

bool LocalApplication::queryConfigStringRaw(const wxString& key, wxString& out)
{
    return config_.queryStringRaw(key, out);
}

wxString LocalApplication::readConfigString(const wxString& key, const wxString& def)
{
    return config_.readString(key, def);
}

bool LocalApplication::queryConfigLong(const wxString& key, long& out, long def)
{
    return config_.queryLong(key, out, def);
}

long LocalApplication::readConfigLong(const wxString& key, long def)
{
    return config_.readLong(key, def);
}

int LocalApplication::readConfigInt(const wxString& key, int def)
{
    return config_.readInt(key, def);
}

bool LocalApplication::readConfigBool(const wxString& key, bool def)
{
    return config_.readBool(key, def);
}

wxString LocalApplication::getConnectionIPAsString(uint16_t connectionId)
{
    // Empty before start-up makes the connection manager and after clean-up destroys it.
    return connectionManager_ ? connectionManager_->getConnectionIPAsString(connectionId) : wxString();
}

wxString LocalApplication::getSSLPeerInfoString(uint16_t connectionId)
{
    return connectionManager_ ? connectionManager_->getSSLPeerInfoString(connectionId) : wxString();
}

// ---- process-wide hooks ----------------------------------------------------

void LocalApplication::assertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                                     const wxString& msg)
{
    wxString text = wxString::Format("assert:%s,%d,%s,%s,%s", file, line, func, cond, msg);
    // The conversion to the locale's character set can fail and give no data, in which case an
    // empty line is written.
    wxCharBuffer native = text.mb_str(wxConvLibc);
    const char* chars = native.data() ? native.data() : "";
    syslog(LOG_ERR, "%s", chars);
    std::fprintf(stderr, "%s\n", chars);
}

// Runs from the main loop (the library defers the signal), so logging and
// queueing are safe here. Ctrl-C (SIGINT) ends the client the same way.
void LocalApplication::handleSigterm(int signal)
{
    syslog(LOG_INFO, "%s",
           signal == SIGINT ? "Caught SIGINT, shutting down client" : "Caught SIGTERM, shutting down client");
    AppExitRequestPayload payload;
    // A signal ends the client even while devices are bound, without asking first.
    payload.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, payload);
}


// ---- user output -------------------------------------------------------------

void LocalApplication::responseOutputter(const wxString& text)
{
    if (!redirectPath_.empty()) {
        // wxFile would open it inheritable by the commands we start.
        wxCharBuffer path = redirectPath_.fn_str();
        // Truncated on every reply, so the file holds only the latest one.
        const int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            wxFile file(fd);
            file.Write(text + "\n", wxConvUTF8);
            file.Close();
        } else {
            // When the file cannot be opened, the reply goes to the log instead.
            wxLogMessage("%s", text);
        }
        return;
    }
    // Replies are UTF-8 whatever the locale says; the C library's conversion
    // would print nothing for a text it cannot represent.
    if (daemon_) {
        wxMessageOutputStderr(stderr, wxConvUTF8).Output(text);
        return;
    }
    std::puts(text.utf8_str().data());
    std::fflush(stdout);
}

int LocalApplication::askQuestion(const wxString& question)
{
    // With no one to ask, every question gets a yes, so the busy check of an exit request never
    // cancels the exit.
    wxLogMessage("%s -> defaulting to YES", question);
    return wxYES;
}

void LocalApplication::startClientDriver()
{
    if (clientDriver_ != nullptr)
        return;
    auto driver = std::make_unique<LinuxClientDriver>(this, connectionManager_.get(), &traceMsgs_,
                                                      std::make_unique<SysfsVhciPorts>());
    // Published only once it runs: protocol handlers' threads hand it replies
    // from then on, and one that failed to start is deleted here.
    if (driver->start()) {
        driverOwner_ = std::move(driver);
        // The release store lets a thread that loads the pointer with acquire ordering see the
        // driver fully started.
        clientDriver_.store(driverOwner_.get(), std::memory_order_release);
        return;
    }
    // The failed driver is destroyed at the end of this scope and `clientDriver_` stays null, so
    // the next `ensureClientDriver` tries again.
    responseOutputter(wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running "
                                       "%s again.",
                                       kDisplayName, kDisplayName));
}

bool LocalApplication::ensureClientDriver()
{
    if (clientDriver_ == nullptr)
        startClientDriver();
    return clientDriver_ != nullptr;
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
    // A function-local static, so the table is built once on first use.
    return table;
}

void LocalApplication::bindHandlers()
{
    // The application's own bindings go first, then those of each component made in the
    // constructor.
    subscription_ = EventSubscription(*app_, this, bindings());
    lookupToggles_->bind(*app_);
    driverRequests_->bind(*app_);
    devices_->bind(*app_);
}

void LocalApplication::unbindHandlers()
{
    // Undoes the bindings in the same order they were made.
    subscription_.reset();
    lookupToggles_->unbind();
    driverRequests_->unbind();
    devices_->unbind();
}

void LocalApplication::runControlMode()
{
    wxString reply, error;
    // A reply beginning with FAILED gives status 1, one beginning with ERROR gives 2, and any
    // other reply gives 0.
    if (sendIPCRequest(controlRequest_, reply, error)) {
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
    // No answer means no instance is running, so start-up goes on.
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
    // Another running instance ends a daemon start with status 1. In the foreground, a service
    // instance (reply TRUE) gets a hint about `-t`; otherwise the process stops quietly with
    // status 0.
    if (daemon_) {
        wxLogError("An instance of %s service is already running!", kDisplayName);
        exitStatus = 1;
    } else if (reply == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kDisplayName, programWord_));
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
        // Both checks must pass, the process gone and the endpoint silent, checked every 100 ms
        // for at most kInstanceEndWaitS seconds.
        if ((pid <= 0 || processEnded(pid)) && !sendIPCRequest("IS SERVICE", reply, error))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}


bool LocalApplication::becomeDaemon()
{
    // Without the module's access and without root, the daemon could not work, so it is refused
    // before forking.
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
        // Relative to the current directory, for example "client.ini" started in /tmp/run becomes
        // /tmp/run/client.ini.
        wxFileName name(path);
        name.MakeAbsolute();
        path = name.GetFullPath();
    };
    fromHere(configPath_);
    // "OSEventLog" is the syslog keyword, not a path.
    if (logOption_ != "OSEventLog")
        fromHere(logOption_);
    fromHere(redirectPath_);
    // A failure here ends start-up with status 1.
    if (!daemonProcess_.become(DaemonProcess::pidFilePath(programWord_))) {
        exitStatus = 1;
        return false;
    }
    return true;
}

bool LocalApplication::installLogTarget()
{
    FileCustomLog* file = nullptr;
    // An empty option means syslog for a daemon and an in-memory log in the foreground.
    // "OSEventLog" always means syslog, and any other value names a file.
    if (logOption_.empty()) {
        if (daemon_)
            logTarget_ = new PosixEventLog();
        else
            logTarget_ = new MemoryCustomLog();
    } else if (logOption_ == "OSEventLog") {
        logTarget_ = new PosixEventLog();
    } else {
        file = new FileCustomLog(logOption_);
        logTarget_ = file;
    }
    // Only the syslog target needs the connection opened, under the product's display name.
    if (dynamic_cast<PosixEventLog*>(logTarget_) != nullptr)
        openlog(kDisplayName, LOG_CONS, 0);
    // The target being replaced is returned and deleted here.
    delete wxLog::SetActiveTarget(logTarget_);
    if (file == nullptr || file->openFailure().empty())
        return true;
    tellStartingUser(file->openFailure());
    // The records go to standard error instead: the terminal in the
    // foreground, nowhere once a daemon has started.
    if (daemon_) {
        exitStatus = 1;
        return false;
    }
    return true;
}

void LocalApplication::tellStartingUser(const wxString& text)
{
    // A daemon's standard error reaches the starting process until it started.
    wxMessageOutputStderr(stderr, wxConvUTF8).Output(text);
}

bool LocalApplication::initializeAndLoadConfig()
{
    // Recorded before `choose` replaces the path with the one it picked.
    const bool named = !configPath_.empty();
    ConfigStore::Choice choice = ConfigStore::choose(configPath_, wxStandardPaths::Get().GetExecutablePath());
    configPath_ = choice.path;
    // Run on defaults instead, every change the user makes would be lost.
    // A link named on the command line is refused rather than followed, as
    // the log file's is: it may lead where another user chose. A file named
    // on the command line is made where it is named or nowhere.
    ConfigStore::Refusal refusal;
    refusal.file = configPath_;
    // The checks run in turn: link, then uncreatable, then opening the file. The first refusal
    // found is the one reported.
    if (named)
        refusal.reason = ConfigStore::linkReason(configPath_);
    if (named && !refusal.refused())
        refusal.reason = ConfigStore::uncreatableReason(configPath_);
    if (!refusal.refused())
        refusal = config_.open(choice);
    if (refusal.refused()) {
        const wxString text =
            wxString::Format("Cannot use the configuration file %s: %s", refusal.file, refusal.reason);
        wxLogError("%s", text);
        tellStartingUser(text);
        exitStatus = 1;
        return false;
    }
    // `logFormat` is a format string that takes the chosen path.
    wxLogMessage(choice.logFormat, configPath_);
    return true;
}

void LocalApplication::initAdminIfSet()
{
    // The `-a` switch wins; the configuration can only turn admin mode on, never off.
    if (!admin_)
        admin_ = readConfigBool("/General/AdminMode", false);
    if (admin_)
        wxLogMessage("Administrator mode");
}


bool LocalApplication::startIPCServer()
{
    ipcServer_ = std::make_unique<PosixIPCServer>(this, daemon_);
    if (ipcServer_->start()) {
        wxLogMessage("IPC available at %s", ipcServer_->describeEndpoint());
        // The controller is given the log option and the admin flag.
        controller_ = std::make_unique<ConsoleController>(logOption_, this, admin_);
        if (daemon_)
            wxLogMessage("%s is running as a service", kDisplayName);
        return true;
    }
    // When the server fails, a foreground client still gets its controller, just without IPC; a
    // daemon stops with status 1.
    ipcServer_->stop();
    ipcServer_.reset();
    if (daemon_) {
        responseOutputter(wxString::Format("%s cannot be started", kDisplayName));
        exitStatus = 1;
        return false;
    }
    controller_ = std::make_unique<ConsoleController>(logOption_, this, admin_);
    return true;
}

bool LocalApplication::OnInitImpl()
{
    if (!controlRequest_.empty()) {
        // Returning false fails OnInit, so no loop runs and `exitStatus` holds the request's
        // outcome.
        runControlMode();
        return false;
    }
    if (probeRunningInstance())
        return false;
    // Ctrl-C takes the shut-down chain too (devices stopped, endpoints
    // removed); before this point it ends the process at once.
    app_->SetSignalHandler(SIGINT, &LocalApplication::handleSigterm);
    if (daemon_ && !becomeDaemon())
        return false;
    if (!startComponents()) {
        // The pid would otherwise name a process that has gone.
        if (daemon_)
            DaemonProcess::removePidFile(DaemonProcess::pidFilePath(programWord_));
        return false;
    }
    if (daemon_)
        daemonProcess_.reportStarted();
    return true;
}

bool LocalApplication::startComponents()
{
    // Before the first component starts a thread.
    JoinableThread::makeLibraryLocks();
    // Handlers are bound before any log record or component thread exists.
    bindHandlers();
    if (!installLogTarget())
        return false;

    wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersionText, __DATE__, __TIME__);
    if (platformPaths.isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());

    if (!initializeAndLoadConfig())
        return false;
    // The `-q` option and the stored language, defaulting to EN-US, are both handed to
    // `chooseLanguageCode`.
    setCurrentLanguageCode(chooseLanguageCode(languageOption_, readConfigString("/General/Language", "EN-US")));
    if (!autoFindDefault_)
        writeConfigBool("/General/AutoFind", false);
    initAdminIfSet();

    bool privilegeMissing = VhciModule::accessMissing() && geteuid() != 0;
    // The message is printed, but the preload still runs and reports its own problems before
    // start-up fails.
    if (privilegeMissing)
        responseOutputter("Please run with sudo");
    if (!VhciModule::preload([this](const wxString& text) { responseOutputter(text); }) || privilegeMissing) {
        exitStatus = 1;
        return false;
    }

    // Read only now, once the configuration is open.
    qualifyByName_ = readConfigBool("/General/QualifyByName", true);
    qualifyByInterface_ = readConfigBool("/General/QualifyByInterface", false);

    if (!startIPCServer())
        return false;
    // It is given the holder's address, not the driver, so it sees a driver published later and
    // the null stored at clean-up.
    connectionManager_ = std::make_unique<ConnectionManager>(this, &clientDriver_, &LookupServices::make);
    // `controller_` is set here, because `startIPCServer` either made it or returned false.
    controller_->start();
    return true;
}

// ---- shut-down chain -----------------------------------------------------------

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    AppExitRequestPayload request;
    // An event without its payload is ignored.
    if (!eventbus::takePayload(event, request))
        return;
    ClientDriver* driver = driverOwner_.get();
    if (request.askIfBusy && driver != nullptr && driver->boundDeviceCount() != 0) {
        if (askQuestion(lookupLanguageString("QUIT_WHILE_USING_MSG")) == wxNO)
            return;
    }
    // Once set, `exiting()` reports true to the IPC side.
    exitUnderWay_ = true;
    // Without a driver, the chain starts by stopping the connection manager instead.
    eventbus::post(driver != nullptr ? ID_STOP_CLIENT_DRIVER : ID_STOP_CONNECTION_MANAGER);
}

void LocalApplication::handleAppCleanup(wxThreadEvent&)
{
    // Handlers are unbound first, so none runs into a component that is being destroyed.
    unbindHandlers();
    devices_->stop();
    if (ipcServer_) {
        ipcServer_->stop();
        ipcServer_.reset();
    }
    controller_.reset();
    // Cleared before `driverOwner_` frees the driver, so no thread loads a pointer to freed
    // memory.
    clientDriver_.store(nullptr);
    driverOwner_.reset();
    connectionManager_.reset();

    // Flushed while the loop still runs; closing may delete the file when that was requested.
    config_.flush();
    if (daemon_)
        app_->ExitMainLoop();
    config_.close(deleteConfigOnExit_);
    wxLog::FlushActive();

    if (!daemon_)
        std::exit(0);
    DaemonProcess::removePidFile(DaemonProcess::pidFilePath(programWord_));
}

// ---- application requests -------------------------------------------------

void LocalApplication::handleSynchronousGetPassword(wxThreadEvent& event)
{
    GetPasswordPayload question;
    if (!eventbus::takePayload(event, question))
        return;
    wxLogMessage("Unable to get password with no GUI");
    // An empty answer releases the thread that waits at the rendezvous.
    if (question.rendezvous)
        question.rendezvous->answer(wxString());
}

bool LocalApplication::deviceAttached(uint32_t address, uint16_t connectionId)
{
    // False whenever no driver has been made.
    return driverOwner_ != nullptr && driverOwner_->isAttached(address, connectionId);
}

// ---- views for the control endpoints ----------------------------------------------

ConnectionMirror& LocalApplication::connectionMirror()
{
    return devices_->connectionMirror();
}

wxString LocalApplication::getClientStateXML()
{
    return devices_->getClientStateXML();
}
