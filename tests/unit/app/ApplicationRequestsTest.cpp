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
#include <string>
#include <utility>
#include <vector>

namespace {

class ApplicationRequests : public LocalAppFixture {
protected:
    void start(const std::string& fileText = "") { openAndBind(fileText); }
    std::string fileText() const
    {
        std::ifstream in(path.ToStdString());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool ensureClientDriver() override
    {
        ++driverStarts;
        return false;
    }

    using Commands = std::vector<std::pair<std::string, int>>;
    static Commands commands(const BusRecorder& bus)
    {
        Commands out;
        for (const LookupStateControlEvent& e : bus.payloads<LookupStateControlEvent>(ID_LOOKUP_STATE_CONTROL))
            out.emplace_back(e.name.ToStdString(), e.command);
        return out;
    }

    int driverStarts = 0;
};

}  // namespace

// A switch writes the opposite of what it read and tells the services the
// old value: a service that was on is stopped.
TEST_F(ApplicationRequests, LookupSwitchesWriteTheKeyAndCommandTheServices)
{
    start();
    struct Step {
        int id;
        const char* key;
        const char* written;
        Commands posted;
    } steps[] = {
        {ID_TOGGLE_AUTO_FIND, "/General/AutoFind", "0", {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {ID_TOGGLE_AUTO_FIND, "/General/AutoFind", "1", {{"Bonjour", 0}, {"Bonjour SSL", 0}}},
        {ID_TOGGLE_REVERSE_LOOKUP, "/General/ReverseLookup", "1", {{"Reverse", 0}}},
        {ID_TOGGLE_REVERSE_LOOKUP, "/General/ReverseLookup", "0", {{"Reverse", 1}}},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, "/General/SSLReverseLookup", "1", {{"SSLReverse", 0}}},
        {ID_AUTO_FIND_OFF, "/General/AutoFind", "0", {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
        {ID_AUTO_FIND_OFF, "/General/AutoFind", "0", {{"Bonjour", 1}, {"Bonjour SSL", 1}}},
    };
    for (const Step& s : steps) {
        BusRecorder bus({ID_LOOKUP_STATE_CONTROL});
        eventbus::post(s.id);
        wxTheApp->ProcessPendingEvents();
        wxString value;
        EXPECT_TRUE(queryConfigString(s.key, value)) << s.key;
        EXPECT_EQ(value, s.written) << s.key;
        EXPECT_EQ(commands(bus), s.posted) << s.key;
    }
    // Written through to the file.
    EXPECT_NE(fileText().find("SSLReverseLookup=1"), std::string::npos) << fileText();
}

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
    for (const Case& c : cases) {
        BusRecorder bus({ID_DRIVER_TEXT_COMMAND, ID_SET_USER_OPTION});
        driverStarts = 0;
        StringPayload text;
        text.string = c.text;
        eventbus::postPayload(ID_TEXT_COMMAND, text);
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(driverStarts, c.driverStarts) << c.text;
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
    auto exits = bus.payloads<AppExitRequestPayload>(ID_APP_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_FALSE(exits[0].askIfBusy);
    EXPECT_EQ(bus.count(ID_SHOW_MESSAGE), 0u);
}

TEST_F(ApplicationRequests, DebugModeNeedsExactlyOneConnection)
{
    start();
    BusRecorder bus({ID_SHOW_MESSAGE, ID_SET_DRIVER_DEBUG_LEVEL});
    eventbus::post(ID_TOGGLE_DEBUG_MODE);
    wxTheApp->ProcessPendingEvents();
    auto boxes = bus.payloads<MessageBoxEvent>(ID_SHOW_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please connect to a server before using Debug Mode");
    EXPECT_EQ(boxes[0].style, 516);
    EXPECT_EQ(bus.count(ID_SET_DRIVER_DEBUG_LEVEL), 0u);
    EXPECT_EQ(driverStarts, 0);
}

// Every message-box request is logged as it stands, neither merged nor
// taken as a format.
TEST(ConsoleControllerTexts, EveryBoxIsLoggedUnchanged)
{
    ConsoleController controller("log", nullptr, 0);
    LogCapture log;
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
    ASSERT_EQ(records.size(), std::size(boxes));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].text, boxes[i].text);
        EXPECT_EQ(records[i].level, wxLOG_Message);
    }
}
