/*
 * Checks the event bus that carries work between threads through the wx application's queue. Event
 * ids are pinned to fixed numbers. Handlers bound on wxTheApp for one id run newest first and pass
 * the event on only when they call Skip. Events posted from other threads arrive in the order they
 * were queued. A payload comes back only as the class it was stored as. A password question from a
 * worker thread is answered by the application's handlers on the main thread, or given up when the
 * asker is told to stop.
 */
#include "app/LocalApplication.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/StopSource.h"
#include "core/StringPayload.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/utils.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
// Handlers that record which of them ran, in order.
struct Recorder {
    // Not owned: all recorders of one case append to the same vector, which outlives them.
    std::vector<std::string>* log;
    std::string name;
    // When true, handle calls Skip so the event goes on to the next bound handler; when false the
    // chain ends here.
    bool skip;
    void handle(wxThreadEvent& event)
    {
        log->push_back(name);
        if (skip)
            event.Skip();
    }
};

// Each pass handles what was queued. An event a handler posts during a pass is handled in a later
// pass, up to ten passes in all.
void dispatchQueued()
{
    // Bounded: a handler that re-posts forever would otherwise hang the test.
    for (int i = 0; i < 10 && wxTheApp->HasPendingEvents(); ++i)
        wxTheApp->ProcessPendingEvents();
}
}  // namespace

// Each pair is an id and the number it must keep. EVT requests name events by these numbers as
// text (eventId="43" in the dispatcher tests), so the ids may not be renumbered.
TEST(EventIds, KeepTheirNumbers)
{
    const std::pair<int, int> ids[] = {
        {ID_SET_PORT_POWER, 1}, {ID_SEND_CUSTOM_EVENT_TO_SERVER, 2}, {ID_SET_CLIENT_EVENT_HOOK, 3},
        {ID_DEBUG_MODE_FINISHED, 4}, {ID_TOGGLE_DEBUG_MODE, 5}, {ID_SET_DRIVER_DEBUG_LEVEL, 6},
        {ID_SET_SERVER_DEBUG_LEVEL, 7}, {ID_SEARCH_STATUS_TEXT, 8}, {ID_AUTO_FIND_OFF, 10}, {ID_SERVER_FOUND, 12},
        {ID_REFRESH_LOOKUPS, 13}, {ID_CONNECTION_CHANGED, 14}, {ID_DEVICE_CHANGED, 15},
        {ID_PERFORM_USE_DEVICE, 16}, {ID_PERFORM_STOP_USING_DEVICE, 17}, {ID_RENAME_SERVER, 18},
        {ID_LOOKUP_STATE_CONTROL, 20}, {ID_ADD_MANUAL_HUB, 21}, {ID_REMOVE_MANUAL_HUB, 22},
        {ID_ADD_MANUAL_LUMENO_HUB, 23}, {ID_REMOVE_MANUAL_LUMENO_HUB, 24}, {ID_SEND_DEVICE_NICKNAME, 25},
        {ID_RENAME_DEVICE, 26}, {ID_SHOW_COALESCABLE_MESSAGE, 27}, {ID_SHOW_MESSAGE, 28},
        {ID_APP_EXIT_REQUEST, 29}, {ID_CLOSE_CONNECTION, 31}, {ID_STOP_CONNECTION_MANAGER, 32},
        {ID_CONNECTION_MANAGER_STOPPED, 33}, {ID_APP_CLEANUP, 34}, {ID_STOP_CLIENT_DRIVER, 35},
        {ID_SHOW_MAIN_WINDOW, 37}, {ID_SERVER_CONFIG_CHANGED, 39}, {ID_LOG_ITEM_ADDED, 40}, {ID_CLEAR_LOG, 43},
        {ID_LOG_CLEARED, 44}, {ID_BIND_ACK, 46}, {ID_UNBIND_ACK, 47}, {ID_TOGGLE_AUTO_FIND, 48},
        {ID_TOGGLE_AUTO_USE_ALL, 49}, {ID_TOGGLE_AUTO_USE_HUB, 50}, {ID_TOGGLE_AUTO_USE_DEVICE_PORT, 51},
        {ID_TOGGLE_AUTO_USE_DEVICE, 52}, {ID_TOGGLE_AUTO_USE_PORT, 53}, {ID_REQUEST_AUTO_USE_DEVICE_PORT, 54},
        {ID_REQUEST_AUTO_USE_DEVICE, 55}, {ID_REQUEST_AUTO_USE_HUB, 56}, {ID_REQUEST_AUTO_USE_PORT, 57},
        {ID_USE_DEVICE, 58}, {ID_STOP_USING_DEVICE, 59}, {ID_TOGGLE_REVERSE_LOOKUP, 60},
        {ID_TOGGLE_SSL_REVERSE_LOOKUP, 61}, {ID_CLOSE_ALL_CONNECTIONS, 62}, {ID_TEXT_COMMAND, 63},
        {ID_DRIVER_TEXT_COMMAND, 64}, {ID_START_SERVER_ADMIN, 65}, {ID_START_SERVER_ADMIN_ACK, 66},
        {ID_SEND_ENCRYPTED_REQUEST, 67}, {ID_REMOTE_EXEC_RESPONSE, 68}, {ID_SEND_ENCRYPTED_REQUEST_ALT, 71},
        {ID_QUEUE_USE_WHEN_FREE, 72}, {ID_IGNORE_DEVICE, 73}, {ID_SEND_IGNORE_DEVICE, 74},
        {ID_ADD_REVERSE_CLIENT, 75}, {ID_REMOVE_REVERSE_CLIENT, 76}, {ID_LIST_REVERSE_CLIENTS, 77},
        {ID_LIST_REVERSE_CLIENTS_ACK, 78}, {ID_SET_USER_OPTION, 79}, {ID_REQUEST_DEVICE_PASSWORD, 80},
        {ID_SEND_DEVICE_PASSWORD, 81}, {ID_FORGET_PRESAVED_PASSWORD, 82}, {ID_GET_PASSWORD, 83},
        {ID_CUSTOM_EVENT, 84}, {ID_RENAME_SERVER_BY_HOST_PORT, 85}, {ID_CLEAR_AUTO_USE, 86},
        {ID_STOP_USING_ALL, 87}, {ID_STOP_USING_ALL_LOCAL, 88}, {ID_POWER_CYCLE_PORT, 89},
        {ID_INSTALL_SERVICE_REQUEST, 90}, {ID_IPC_REQUEST, 91}, {ID_CREATE_PROTOCOL_HANDLER, 92},
        {ID_TOGGLE_LUMENO, 95}, {ID_START_MANUAL_LOOKUP, 96}, {ID_SEND_DEVICE_QUERY, 102}, {ID_SERVER_TEXT, 103},
        {ID_SEND_DEVICE_TEXT, 104}, {ID_COM_PORT_ADDED, 105}, {ID_SET_DEVICE_COM_PORT, 106},
        {ID_GET_TIME_IN_USE, 107}, {ID_TIME_IN_USE_ACK, 108}, {ID_SUSPEND_SERVER_FOUND, 109},
        {ID_RESUME_SERVER_FOUND, 110}, {ID_CLAIM_PORT, 111}, {ID_RELEASE_PORT, 112},
        {ID_SERVER_USE_REQUEST, 113}, {ID_USE_REFUSED, 114}, {ID_BEFORE_HOOKS_ENDED, 115},
        {ID_DEVICE_ATTACHED, 116}, {ID_DEVICE_NOT_ATTACHED, 117},
    };
    for (const auto& id : ids)
        EXPECT_EQ(id.first, id.second);
}

TEST(EventBus, NewestBoundHandlerRunsFirstAndSkipPassesOn)
{
    struct Case {
        bool middleSkips;
        std::vector<std::string> expected;
    } cases[] = {
        {true, {"newest", "middle", "oldest"}},
        {false, {"newest", "middle"}},  // no Skip ends the chain
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        Recorder oldest{&log, "oldest", true}, middle{&log, "middle", c.middleSkips}, newest{&log, "newest", true};
        wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &oldest, ID_DEVICE_CHANGED);
        wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &middle, ID_DEVICE_CHANGED);
        wxTheApp->Bind(wxEVT_THREAD, &Recorder::handle, &newest, ID_DEVICE_CHANGED);
        eventbus::post(ID_DEVICE_CHANGED);
        eventbus::post(ID_SHOW_MAIN_WINDOW);  // nobody binds it: dropped
        dispatchQueued();
        // The recorders live on the stack and die at the end of each iteration, so they must be
        // unbound before any later event could reach them.
        for (Recorder* r : {&oldest, &middle, &newest})
            wxTheApp->Unbind(wxEVT_THREAD, &Recorder::handle, r, ID_DEVICE_CHANGED);
        EXPECT_EQ(log, c.expected);
    }
}

TEST(EventBus, EventsFromTwoThreadsKeepTheirQueueOrder)
{
    // The threads are joined one after the other, so the posting order 1, 2, 3 is fixed; the test
    // checks that the queue hands the events over in that order on the main thread.
    std::vector<int> seen;
    auto record = [&seen](wxThreadEvent& event) { seen.push_back(event.GetInt()); };
    wxTheApp->Bind(wxEVT_THREAD, record, ID_CLOSE_CONNECTION);
    std::thread first([] { eventbus::postInt(ID_CLOSE_CONNECTION, 1); });
    first.join();
    std::thread second([] { eventbus::postInt(ID_CLOSE_CONNECTION, 2); });
    second.join();
    eventbus::postInt(ID_CLOSE_CONNECTION, 3);
    dispatchQueued();
    wxTheApp->Unbind(wxEVT_THREAD, record, ID_CLOSE_CONNECTION);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(EventBus, PayloadOfAnotherClassIsRefused)
{
    // Three separate events: one with a payload of the wrong class, one with no payload, and one
    // with the matching class.
    wxThreadEvent event(wxEVT_THREAD, ID_SHOW_MESSAGE);
    StringPayload wrong;
    wrong.string = "not a message box";
    event.SetPayload(wrong);
    MessageBoxEvent box;
    EXPECT_FALSE(eventbus::takePayload(event, box));

    wxThreadEvent empty(wxEVT_THREAD, ID_SHOW_MESSAGE);
    EXPECT_FALSE(eventbus::takePayload(empty, box));

    wxThreadEvent right(wxEVT_THREAD, ID_SHOW_MESSAGE);
    right.SetPayload(MessageBoxEvent("hello", 516));
    // ASSERT stops the test here, so the field checks below never read a box that the call left
    // unfilled.
    ASSERT_TRUE(eventbus::takePayload(right, box));
    EXPECT_EQ(box.text, "hello");
    EXPECT_EQ(box.style, 516);
}

namespace {
// The application core bound on the test's application object.
class BoundApplication : public LocalApplication {
public:
    // app_ is set before bindHandlers runs, so the handlers are bound on wxTheApp, where eventbus
    // posts arrive. The destructor unbinds them, so no later test reaches handlers of a destroyed
    // object.
    BoundApplication()
    {
        app_ = wxTheApp;
        bindHandlers();
    }
    ~BoundApplication() override { unbindHandlers(); }
};
}  // namespace

TEST(EventBus, PasswordQuestionReleasesTheWaitingThreadWithNoAnswer)
{
    BoundApplication application;
    auto rendezvous = std::make_shared<PasswordRendezvous>();
    wxString answer = "unchanged";
    std::atomic<bool> released{false};
    std::atomic<bool> answered{false};

    std::thread asker([&] {
        GetPasswordPayload question;
        question.prompt = "Enter the SSL certificate password:";
        question.rendezvous = rendezvous;
        eventbus::postPayload(ID_GET_PASSWORD, question);
        // The empty braces pass no stop source, so only an answer or the 5 s limit ends this wait.
        answered = rendezvous->wait(answer, std::chrono::seconds(5), {});
        released = true;
    });
    // The main thread handles the question while the asker waits.
    for (int i = 0; i < 100 && !released; ++i) {
        dispatchQueued();
        wxMilliSleep(20);
    }
    asker.join();
    EXPECT_TRUE(answered);
    // answer went from "unchanged" to empty, which shows the handler's empty answer was written
    // through the rendezvous.
    EXPECT_EQ(answer, "");
}

TEST(EventBus, PasswordWaitEndsWhenTheAskerIsStoppingAndALateAnswerIsHarmless)
{
    auto rendezvous = std::make_shared<PasswordRendezvous>();
    StopSource stopping;
    wxString answer = "unchanged";
    // Waits up to 30 s unless the given stop source is stopped; false here means the wait ended
    // without an answer.
    std::thread asker([&] { EXPECT_FALSE(rendezvous->wait(answer, std::chrono::seconds(30), {&stopping})); });
    const auto started = std::chrono::steady_clock::now();
    // The stop may land before or after the asker starts waiting; in either case the test expects
    // the wait to end.
    stopping.requestStop();
    asker.join();
    // 5 s is far under the 30 s limit, so passing shows that the stop ended the wait, not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The asker is gone; the handler's answer still has somewhere to go.
    rendezvous->answer("late");
    // answer belongs to the finished asker; the late answer must not write to it, so it keeps its
    // first value.
    EXPECT_EQ(answer, "unchanged");
}
