#include "app/ConsoleApplication.h"

#include "core/ChildProcess.h"
#include "core/PlatformPaths.h"

#include <wx/evtloop.h>

#include <csignal>

ConsoleApplication::ConsoleApplication()
{
    app_ = this;
    std::signal(SIGPIPE, SIG_IGN);
    // The library runs the handler from the main loop, not in signal context.
    SetSignalHandler(SIGTERM, &LocalApplication::handleSigterm);
}

ConsoleApplication::~ConsoleApplication() = default;

bool ConsoleApplication::OnInit()
{
    // The library's signal pipe and epoll descriptor exist already; the
    // main loop's wake-up pipe comes with the loop (OnEventLoopEnter).
    ChildProcess::closeOnExecAll();
    if (argc > 0)
        programWord_ = argv[0];
    if (!wxAppConsole::OnInit())
        return false;
    // A thread that logs or queues an event wakes the active loop through its
    // pipe and that pipe's lock. The library publishes the loop through a
    // plain pointer, so the loop must exist and be active before the first
    // component starts a thread, or the thread may find it half made.
    mainLoop_.reset(CreateMainLoop());
    wxEventLoopBase::SetActive(mainLoop_.get());
    return OnInitImpl();
}

int ConsoleApplication::MainLoop()
{
    // Not the library's own: it would make a second loop and delete it on
    // return, while the application keeps this one until its threads end.
    m_mainLoop = mainLoop_.get();
    OnLaunched();
    const int status = m_mainLoop->Run();
    m_mainLoop = nullptr;
    return status;
}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser)
{
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE);
    parser.AddOption("c", "config", "configuration file to use");
    parser.AddSwitch("a", "admin", "administrator mode");
    parser.AddOption("t", "control", "Issue command to running client");
    parser.AddSwitch("p", "preferipv6", "Prefer IPv6/IPv4 dual-stack");
    parser.AddOption("q", "language", "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR]");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddOption("r", "redirect",
                     wxString("When used with ") + "argument t" + ", redirect output to file instead of console");
    parser.AddOption("l", "log", "log file to write (\"OSEventLog\"=syslog)");
    parser.AddSwitch("m", wxEmptyString, wxEmptyString);
    parser.AddSwitch("n", "daemon", "run as a daemon");
    parser.SetLogo(wxString::Format("%s %s, %s", kDisplayName, kVersionText, kDisplayName));
    parser.SetSwitchChars("-");
}

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    languageOption_.clear();
    if (parser.Found("q", &value))
        languageOption_ = value.Upper();
    if (parser.Found("c", &value))
        configPath_ = value;
    else
        configPath_ = platformPaths.isAndroid ? "/data/data/qzclient.ini" : "";
    controlRequest_ = parser.Found("t", &value) ? value : wxString();
    redirectPath_ = parser.Found("r", &value) ? value : wxString();
    admin_ = parser.Found("a");
    preferIPv6_ = parser.Found("p");
    if (parser.Found("e"))
        autoFindDefault_ = false;
    daemon_ = parser.Found("n");
    logOption_ = parser.Found("l", &value) ? value : wxString("OSEventLog");
    traceMsgs_ = parser.Found("m");
    return true;
}

bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser)
{
    exitStatus = 1;
    return wxAppConsole::OnCmdLineError(parser);
}

void ConsoleApplication::OnEventLoopEnter(wxEventLoopBase* loop)
{
    // The library makes its descriptors inheritable, with no way to reach
    // them; the loop's own exist by now.
    ChildProcess::closeOnExecAll();
    wxAppConsole::OnEventLoopEnter(loop);
    CheckSignal();
}

void ConsoleApplication::ProcessPendingEvents()
{
    wxAppConsole::ProcessPendingEvents();
    // The loop waits right after this; a record whose wake-up was taken by
    // an earlier event would otherwise wait for the next event.
    wxLog::FlushActive();
}
