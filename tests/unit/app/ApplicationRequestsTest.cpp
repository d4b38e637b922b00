// The application-wide requests answered by the components the
// LocalApplication owns: lookup switches, text commands, the trace option,
// install-service and the debug-mode guards, with their handlers bound on the
// test's application.
#include "app/LocalApplication.h"
#include "core/AppExitRequestPayload.h"
#include "core/ConsoleController.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LookupStateControlEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/StringPayload.h"

#include "BusRecorder.h"
#include "LocalAppFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Opens the configuration from the given text and binds the application's handlers through start.
// It also counts every attempt to find a client driver while always reporting none, so requests
// that want a driver can be checked without one starting.
class ApplicationRequests : public LocalAppFixture {
protected:
    void start(const std::string& fileText = "") { openAndBind(fileText); }
    // Reads the whole configuration file back, so a test can see that a value reached the disk and
    // not only the in-memory configuration; a file that cannot be opened yields an empty string.
    std::string fileText() const
    {
        std::ifstream in(path.ToStdString());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Each request that wants a driver lands here; returning false makes it see no driver, and
    // driverStarts tells the test how many asked.
    bool ensureClientDriver() override
    {
        ++driverStarts;
        return false;
    }

    using Commands = std::vector<std::pair<std::string, int>>;
    // Lists the name and command of each lookup-control payload the recorder caught, in the order
    // they came, so one comparison checks count and order as well as content.
    static Commands commands(const BusRecorder& bus)
    {
        Commands out;
        for (const LookupStateControlEvent& e : bus.payloads<LookupStateControlEvent>(ID_LOOKUP_STATE_CONTROL))
            out.emplace_back(e.name.ToStdString(), e.command);
        return out;
    }

    // Reset to zero before each text-command case, so it counts only that case's attempts.
    int driverStarts = 0;
};

}  // namespace

namespace {
// The lookup services as the switches reach them: each runs once started,
// but those named in noThread never start.
class FakeServices : public wxEvtHandler {
public:
    explicit FakeServices(std::set<std::string> noThread) : noThread_(std::move(noThread))
    {
        // Bound to the application for the lookup-control id and unbound in the destructor, so no
        // event reaches this object after it is gone.
        wxTheApp->Bind(wxEVT_THREAD, &FakeServices::onControl, this, ID_LOOKUP_STATE_CONTROL);
    }
    ~FakeServices() override
    {
        wxTheApp->Unbind(wxEVT_THREAD, &FakeServices::onControl, this, ID_LOOKUP_STATE_CONTROL);
    }

private:
    // Skips so the event still travels on, then answers every command, a query included, by
    // writing into the event's int whether the named service now runs. For example, a start for
    // SSLReverse, which is listed in noThread, inserts nothing and reads back kStopped.
    void onControl(wxThreadEvent& event)
    {
        event.Skip();
        LookupStateControlEvent control;
        // An event without this payload keeps the int it had.
        if (!eventbus::takePayload(event, control))
            return;
        const std::string name = control.name.ToStdString();
        if (control.command == LookupStateControlEvent::kCommandStart && noThread_.count(name) == 0)
            running_.insert(name);
        if (control.command == LookupStateControlEvent::kCommandStop)
            running_.erase(name);
        event.SetInt(running_.count(name) != 0 ? LookupStateControlEvent::kRuns : LookupStateControlEvent::kStopped);
    }

    // Names whose start is ignored, to model a service that cannot start.
    std::set<std::string> noThread_;
    // Names started and not yet stopped; a query reads this set.
    std::set<std::string> running_;
};
}  // namespace

// A switch runs now and follows what runs: a toggle turns on unless the
// setting is on and every service runs (here auto-find's services do not run
// although the setting is on), "on" starts a stopped service whatever the
// setting reads, and a service that cannot start is reported in the event.
TEST_F(ApplicationRequests, LookupSwitchesWriteTheKeyAndCommandTheServices)
{
    using C = LookupStateControlEvent;
    // The setting reads on while no service runs, which is what makes the first toggle turn on
    // rather than off.
    start("[General]\nAutoFind=1\n");
    // SSLReverse can never run, so its "on" and toggle steps report kSwitchNotStarted.
    FakeServices services({"SSLReverse"});
    const int q = C::kCommandQuery;
    const int on = C::kCommandStart;
    const int off = C::kCommandStop;
    struct Step {
        int id;
        int wish;
        const char* key;
        const char* written;
        Commands processed;
        int result;  // the event's int after
    } steps[] = {
        {ID_TOGGLE_AUTO_FIND, C::kSwitchToggle, "/General/AutoFind", "1",
         {{"Bonjour", q}, {"Bonjour SSL", q}, {"Bonjour", on}, {"Bonjour SSL", on}}, C::kSwitchToggle},
        {ID_TOGGLE_AUTO_FIND, C::kSwitchToggle, "/General/AutoFind", "0",
         {{"Bonjour", q}, {"Bonjour SSL", q}, {"Bonjour", off}, {"Bonjour SSL", off}}, C::kSwitchToggle},
        {ID_TOGGLE_REVERSE_LOOKUP, C::kSwitchToggle, "/General/ReverseLookup", "1", {{"Reverse", q}, {"Reverse", on}},
         C::kSwitchToggle},
        {ID_TOGGLE_REVERSE_LOOKUP, C::kSwitchOn, "/General/ReverseLookup", "1", {{"Reverse", q}, {"Reverse", on}},
         C::kSwitchOn},
        {ID_TOGGLE_REVERSE_LOOKUP, C::kSwitchQuery, "/General/ReverseLookup", "1", {{"Reverse", q}}, C::kSwitchOn},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, C::kSwitchOn, "/General/SSLReverseLookup", "1",
         {{"SSLReverse", q}, {"SSLReverse", on}}, C::kSwitchNotStarted},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, C::kSwitchQuery, "/General/SSLReverseLookup", "1", {{"SSLReverse", q}},
         C::kSwitchOff},
        // On in the setting, yet not running: the toggle turns it on.
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, C::kSwitchToggle, "/General/SSLReverseLookup", "1",
         {{"SSLReverse", q}, {"SSLReverse", on}}, C::kSwitchNotStarted},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, C::kSwitchOff, "/General/SSLReverseLookup", "0",
         {{"SSLReverse", q}, {"SSLReverse", off}}, C::kSwitchOff},
        {ID_AUTO_FIND_OFF, C::kSwitchToggle, "/General/AutoFind", "0",
         {{"Bonjour", q}, {"Bonjour SSL", q}, {"Bonjour", off}, {"Bonjour SSL", off}}, C::kSwitchOff},
    };
    // Steps run in order on one application and share the services' state: the second toggle turns
    // off only because the first one set the key to 1 and started both Bonjour services.
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(&s - steps));
        // A fresh recorder per step, so only this step's service commands are compared.
        BusRecorder bus({ID_LOOKUP_STATE_CONTROL});
        wxThreadEvent event(wxEVT_THREAD, s.id);
        event.SetInt(s.wish);
        // The handlers work on this event object, whose int is read back below as the switch's
        // result.
        eventbus::process(event);
        wxString value;
        EXPECT_TRUE(queryConfigString(s.key, value)) << s.key;
        EXPECT_EQ(value, s.written) << s.key;
        EXPECT_EQ(commands(bus), s.processed) << s.key;
        EXPECT_EQ(event.GetInt(), s.result);
    }
    // Written through to the file.
    EXPECT_NE(fileText().find("ReverseLookup=1"), std::string::npos) << fileText();
}

// Traced from the cases: the word before the first comma picks the target whatever its case, and
// the rest is forwarded unchanged. An empty rest forwards nothing and asks for no driver, and an
// unknown word such as SHELL does nothing. The driver text is posted even though the driver check
// reports none.
TEST_F(ApplicationRequests, TextCommandsAndTheTraceOption)
{
    start();
    struct Case {
        const char* text;
        int driverStarts;
        const char* driverText;  // null: none posted
        const char* userOption;  // null: none posted
        bool traceAfter;
    } cases[] = {
        {"driver,Word,Two", 1, "Word,Two", nullptr, false},
        {"DRIVER,", 0, nullptr, nullptr, false},
        {"user,traceMsgs=on", 0, nullptr, "traceMsgs=on", true},
        {"USER,traceMsgs=ON", 0, nullptr, "traceMsgs=ON", true},  // the words are case-sensitive
        {"USER,", 0, nullptr, nullptr, true},
        {"USER,traceMsgs=off", 0, nullptr, "traceMsgs=off", false},
        {"SHELL,driver,x", 0, nullptr, nullptr, false},
    };
    // The cases run in order on one application and the trace option carries over. "traceMsgs=ON"
    // reads true only because the case before turned tracing on, and "USER," posts nothing and
    // leaves it on.
    for (const Case& c : cases) {
        BusRecorder bus({ID_DRIVER_TEXT_COMMAND, ID_SET_USER_OPTION});
        driverStarts = 0;
        StringPayload text;
        text.string = c.text;
        eventbus::postPayload(ID_TEXT_COMMAND, text);
        // The text command is posted, not processed, so pending events are delivered before the
        // counts are read.
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(driverStarts, c.driverStarts) << c.text;
        // Asserted so that index 0 below is read only when exactly one event was posted.
        ASSERT_EQ(bus.count(ID_DRIVER_TEXT_COMMAND), c.driverText ? 1u : 0u) << c.text;
        if (c.driverText) {
            EXPECT_EQ(bus.of(ID_DRIVER_TEXT_COMMAND)[0]->GetString(), c.driverText);
        }
        ASSERT_EQ(bus.count(ID_SET_USER_OPTION), c.userOption ? 1u : 0u) << c.text;
        if (c.userOption) {
            EXPECT_EQ(bus.of(ID_SET_USER_OPTION)[0]->GetString(), c.userOption);
        }
        EXPECT_EQ(traceMsgsEnabled(), c.traceAfter) << c.text;
    }
}

// Without a client driver nothing is in use: the request ends the process
// without asking.
TEST_F(ApplicationRequests, InstallServiceWithNothingInUseExits)
{
    start();
    BusRecorder bus({ID_APP_EXIT_REQUEST, ID_SHOW_MESSAGE});
    eventbus::post(ID_INSTALL_SERVICE_REQUEST);
    wxTheApp->ProcessPendingEvents();
    // The exit request travels as a payload on the bus; reading it back lets the test check
    // whether it asks first.
    auto exits = bus.payloads<AppExitRequestPayload>(ID_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_FALSE(exits[0].askIfBusy);
    EXPECT_EQ(bus.count(ID_SHOW_MESSAGE), 0u);
}

TEST_F(ApplicationRequests, DebugModeNeedsExactlyOneConnection)
{
    // start adds no connection, so the toggle finds none: one message box, no debug level and no
    // driver request.
    start();
    BusRecorder bus({ID_SHOW_MESSAGE, ID_SET_DRIVER_DEBUG_LEVEL});
    eventbus::post(ID_TOGGLE_DEBUG_MODE);
    wxTheApp->ProcessPendingEvents();
    auto boxes = bus.payloads<MessageBoxEvent>(ID_SHOW_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please connect to a server before using Debug Mode");
    // The style is compared as the raw number the handler passes.
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(bus.count(ID_SET_DRIVER_DEBUG_LEVEL), 0u);
    EXPECT_EQ(driverStarts, 0);
}

// Every message-box request is logged as it stands, neither merged nor
// taken as a format.
TEST(ConsoleControllerTexts, EveryBoxIsLoggedUnchanged)
{
    // The controller's handlers take the message-box requests posted below.
    ConsoleController controller("log", nullptr, 0);
    LogCapture log;
    // Texts with format directives and a newline, a repeated coalescable text and an empty one;
    // each must come out as its own record, in posting order, at message level.
    const struct {
        int id;
        const char* text;
    } boxes[] = {
        {ID_SHOW_MESSAGE, "Plain text"},
        {ID_SHOW_MESSAGE, "100%s done, %d left\nsecond line"},
        {ID_SHOW_COALESCABLE_MESSAGE, "Same again"},
        {ID_SHOW_COALESCABLE_MESSAGE, "Same again"},
        {ID_SHOW_COALESCABLE_MESSAGE, ""},
    };
    for (const auto& b : boxes)
        eventbus::postPayload(b.id, MessageBoxEvent(b.text, 516));
    wxTheApp->ProcessPendingEvents();
    const auto records = log.records();
    // Equal counts show that the two identical coalescable boxes stayed two records and that the
    // empty text was still logged.
    ASSERT_EQ(records.size(), std::size(boxes));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].text, boxes[i].text);
        EXPECT_EQ(records[i].level, wxLOG_Message);
    }
}
