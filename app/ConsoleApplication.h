#pragma once

#include "app/LocalApplication.h"

#include <wx/app.h>
#include <wx/cmdline.h>

// The process's application object: the library's console application and
// the application core in one.
class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    ConsoleApplication();
    ~ConsoleApplication() override;

    bool OnInit() override;
    // Runs the loop made in OnInit.
    int MainLoop() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    // A bad command line is a failed start (status 1); help is not.
    bool OnCmdLineError(wxCmdLineParser& parser) override;
    // A SIGTERM caught while start-up still ran is acted on once the loop runs.
    void OnEventLoopEnter(wxEventLoopBase* loop) override;
    // Writes the records other threads logged: the loop skips its idle
    // step, where the library writes them, whenever events are queued.
    void ProcessPendingEvents() override;
};
