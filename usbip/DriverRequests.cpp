/*
 * Handles, on the main thread, the bus events by which the user steers the client driver: text
 * commands, the trace option, the install-service request and debug mode. Text commands are split
 * by prefix and posted again as driver commands or user options. Each switch of debug mode posts a
 * debug level with a time marker to the driver. Switching it off also posts the finished event,
 * whose handler writes an extract of the system log, keyed by that marker, to a file and tells the
 * user where the file is or why it failed.
 */
#include "usbip/DriverRequests.h"

#include "core/AppExitRequestPayload.h"
#include "core/DebugExtract.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LanguageText.h"
#include "core/MessageBoxEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/StringPayload.h"

#include <wx/defs.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace {
const char* const kSystemLogPath = "/var/log/syslog";
const char* const kDebugExtractPath = "/tmp/velkaro_driver.log";
}  // namespace

DriverRequests::DriverRequests(Hooks hooks, std::atomic<bool>& traceMsgs)
    : hooks_(std::move(hooks)), traceMsgs_(traceMsgs)
{
}

const std::vector<DriverRequests::Binding>& DriverRequests::bindings()
{
    static const std::vector<Binding> table = {
        {ID_TOGGLE_DEBUG_MODE, &DriverRequests::handleToggleDebugMode},
        {ID_DEBUG_MODE_FINISHED, &DriverRequests::handleDebugModeFinished},
        {ID_TEXT_COMMAND, &DriverRequests::handleTextCommand},
        {ID_SET_USER_OPTION, &DriverRequests::handleSetUserOption},
        {ID_INSTALL_SERVICE_REQUEST, &DriverRequests::handleInstallServiceRequest},
    };
    return table;
}

void DriverRequests::bind(wxEvtHandler& bus)
{
    subscription_ = EventSubscription(bus, this, bindings());
}

void DriverRequests::unbind()
{
    subscription_.reset();
}

void DriverRequests::handleTextCommand(wxThreadEvent& event)
{
    StringPayload command;
    if (!eventbus::takePayload(event, command))
        return;
    // Prefixes are matched case-insensitively, but the rest keeps its case. Example: "Driver,Foo"
    // posts "Foo", while "driver," with nothing after it is ignored.
    wxString upper = command.string.Upper();
    wxString rest = command.string.AfterFirst(',');
    if (upper.StartsWith("DRIVER,")) {
        if (!rest.empty()) {
            // The driver is made first if it is missing, so a driver exists to receive the
            // command.
            hooks_.ensureClientDriver();
            eventbus::postString(ID_DRIVER_TEXT_COMMAND, rest);
        }
    } else if (upper.StartsWith("USER,")) {
        if (!rest.empty())
            eventbus::postString(ID_SET_USER_OPTION, rest);
    }
}

void DriverRequests::handleSetUserOption(wxThreadEvent& event)
{
    const wxString option = event.GetString();
    // Only these exact, case-sensitive options are acted on; any other option is ignored. The
    // driver's threads read the switch without a lock.
    if (option == "traceMsgs=on")
        traceMsgs_ = true;
    else if (option == "traceMsgs=off")
        traceMsgs_ = false;
}

void DriverRequests::handleInstallServiceRequest(wxThreadEvent&)
{
    // Refused while any device is bound. Otherwise the application is asked to exit, without
    // asking the user about busy devices again.
    if (hooks_.boundDeviceCount() > 0) {
        eventbus::postPayload(ID_SHOW_MESSAGE,
                              MessageBoxEvent(lookupLanguageString("INSTALL_SERVICE_BUSY_USING_MSG"), MessageBoxStyle::Error));
        return;
    }
    AppExitRequestPayload request;
    request.askIfBusy = false;
    eventbus::postPayload(ID_APP_EXIT_REQUEST, request);
}

void DriverRequests::handleToggleDebugMode(wxThreadEvent&)
{
    std::size_t connections = hooks_.connectionCount();
    // Debug mode needs exactly one connection.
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
    // The user is asked only when switching on; switching off needs no confirmation.
    if (!debugMode_ && hooks_.askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like "
                                        "to use Debug Mode?") != wxYES)
        return;
    hooks_.ensureClientDriver();
    debugMode_ = !debugMode_;
    if (debugMode_)
        debugMarker_ = wxString::Format("%lld", static_cast<long long>(wxGetUTCTimeUSec().GetValue()));
    SetDebugLevelPayload level;
    level.level = debugMode_ ? 1 : 0;
    level.text = debugMarker_;
    eventbus::postPayload(ID_SET_DRIVER_DEBUG_LEVEL, level);
    // Only switching off starts the extract.
    if (!debugMode_)
        eventbus::post(ID_DEBUG_MODE_FINISHED);
}

void DriverRequests::handleDebugModeFinished(wxThreadEvent&)
{
    // Waits a second and flushes file buffers, so recent log lines are on disk before the system
    // log is read.
    wxSleep(1);
    sync();
    // Read and written here, not by a root shell redirecting into a path
    // that any local user could have prepared.
    int err = 0;
    const wxScopedCharBuffer marker = debugMarker_.mb_str(wxConvLibc);
    // A marker that fails to convert is passed as empty text.
    if (!DebugExtract::write(kSystemLogPath, kDebugExtractPath, marker.data() != nullptr ? marker.data() : "", err)) {
        std::fprintf(stderr, "Error %d at debug finished, %s", err, std::strerror(err));
        // What stands at the path now is not the extract (it may be someone
        // else's file): say so rather than point the user to it.
        eventbus::postPayload(ID_SHOW_MESSAGE,
                              MessageBoxEvent(wxString::Format("Debugging information could not be written to %s, "
                                                               "error %d (%s)",
                                                               kDebugExtractPath, err, std::strerror(err)),
                                              MessageBoxStyle::Error));
        return;
    }
    eventbus::postPayload(ID_SHOW_MESSAGE,
                          MessageBoxEvent("Debugging information can be found on this machine in "
                                          "/tmp/velkaro_driver.log",
                                          MessageBoxStyle::Information));
}
