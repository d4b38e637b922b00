// The device owner: every kind of request, with each asker, answered by its
// own outcome, its hooks and those of its answer in its asker's turn, and one
// device's requests carried out in the order they came.
#include "core/BindAckEvent.h"
#include "core/DeviceOrder.h"
#include "core/DeviceRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/UnbindAckEvent.h"
#include "devices/BeforeHooks.h"
#include "devices/DeviceOwner.h"

#include "BusRecorder.h"
#include "DeviceUseWorld.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Kind = DeviceRequest::Kind;
using Texts = std::vector<std::string>;

std::string who(const Asker& asker)
{
    return asker.describe().ToStdString();
}

// The orders and answers the owner posts, in the order posted.
class Posted : public wxEvtHandler {
public:
    Posted()
    {
        for (int id : kIds)
            wxTheApp->Bind(wxEVT_THREAD, &Posted::onEvent, this, id);
    }
    ~Posted() override
    {
        for (int id : kIds)
            wxTheApp->Unbind(wxEVT_THREAD, &Posted::onEvent, this, id);
    }
    Texts take()
    {
        wxTheApp->ProcessPendingEvents();
        return std::exchange(seen_, {});
    }

private:
    static constexpr int kIds[] = {ID_PERFORM_USE_DEVICE, ID_PERFORM_STOP_USING_DEVICE, ID_SEND_DEVICE_PASSWORD,
                                   ID_DEVICE_REQUEST_ANSWERED};
    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        static const char* const outcomes[] = {"OK", "FAILED", "REFUSED"};
        if (event.GetId() == ID_DEVICE_REQUEST_ANSWERED) {
            seen_.push_back("answer " + std::to_string(eventbus::requestTag(event)) + " " + outcomes[event.GetInt()]);
            return;
        }
        const std::optional<DeviceOrder> order = eventbus::payloadOf<DeviceOrder>(event);
        ASSERT_TRUE(order);
        const char* what = event.GetId() == ID_PERFORM_USE_DEVICE          ? "use "
                           : event.GetId() == ID_PERFORM_STOP_USING_DEVICE ? "stop "
                                                                           : "password ";
        seen_.push_back(what + std::to_string(order->address()));
    }
    Texts seen_;
};

// The owner over the device-use world: the lab server's device 5 on
// connection 2, a hook at each moment, and the test as the server, the
// driver and the main loop.
struct OwnerRig : DeviceUseWorld {
    OwnerRig()
    {
        config.set("/Events/onClientBeforeBind.0403.0001", "before-bind");
        config.set("/Events/onClientBeforeUnbind.0403.0001", "before-unbind");
    }

    // The before-hooks that ran, "<moment> <asker>", once their runs ended
    // and the owner was told.
    Texts hooksEnd()
    {
        std::vector<int> serials;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, 5s, [&] { return beforeHooks.pending() == 0 && !ended.empty(); });
            serials = std::exchange(ended, {});
        }
        for (int serial : serials)
            owner.hooksEnded(serial);
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(before, {});
    }
    Texts afterHooks()
    {
        Texts out;
        for (const HookCall& h : hooks)
            out.push_back(h.moment + " " + who(h.asker));
        hooks.clear();
        return out;
    }
    void report(uint8_t state)
    {
        const DeviceEvent d = device(2, 5, state);
        mirror.deviceChanged(d, nullptr);
        owner.deviceChanged(d);
    }
    // The server binds the device and the driver attaches it.
    void bound(bool attaches = true)
    {
        BindAckEvent ack;
        ack.address = 5;
        ack.connectionId = 2;
        owner.bindAnswered(ack);
        if (!attaches) {
            owner.attached(5, 2, false);
            return;
        }
        report(3);
        attachedDevices.insert({2, 5});
        owner.attached(5, 2, true);
    }
    void released()
    {
        UnbindAckEvent ack;
        ack.address = 5;
        ack.connectionId = 2;
        owner.unbindAnswered(ack);
        attachedDevices.clear();
        report(1);
    }
    static DeviceRequest request(Kind kind, const Asker& asker, long tag, uint32_t address = 5,
                                 const wxString& text = wxString())
    {
        DeviceRequest r(kind, asker, address, 2, text);
        if (tag != 0)
            r.answerTags.push_back(tag);
        return r;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ended;
    Texts before;
    bool driver = true;
    bool admin = false;
    std::set<std::pair<uint16_t, uint32_t>> attachedDevices;
    BeforeHooks beforeHooks{[this](int serial) {
                                std::lock_guard<std::mutex> lock(mutex);
                                ended.push_back(serial);
                                changed.notify_all();
                            },
                            [this](const Asker& asker, const wxString&, const wxString& command,
                                   const ClientHooks::Track&) {
                                std::lock_guard<std::mutex> lock(mutex);
                                before.push_back(command.ToStdString() + " " + who(asker));
                            }};
    DeviceOwner owner{config,
                      mirror,
                      beforeHooks,
                      acks,
                      passwords,
                      byName,
                      byInterface,
                      DeviceOwner::Needs{[this] { return driver; }, [this] { return admin; },
                                         [this](uint32_t a, uint16_t c) { return attachedDevices.count({c, a}) != 0; },
                                         [](std::chrono::milliseconds, std::function<void()>) {}}};
    Posted posted;
};

}  // namespace

// Every sender kind with each asker: what goes to the server, the answer,
// and whose turn the hooks of the request and of its answer take.
TEST(DeviceOwner, EverySenderWithEachAskerIsAnsweredByItsOutcomeInItsTurn)
{
    struct Row {
        const char* sender;
        bool boundFirst;
        // Plays the request and the server; returns the before-hooks that ran.
        std::function<Texts(OwnerRig&, const Asker&)> play;
        Texts posted;   // "<asker>" stands for the asker's name
        Texts before;
        Texts after;
    };
    const std::vector<Row> rows = {
        {"USE", false,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::Use, a, 1));
             Texts ran = r.hooksEnd();
             r.bound();
             return ran;
         },
         {"use 5", "answer 1 OK"}, {"before-bind <asker>"}, {"onClientAfterBind <asker>"}},
        {"USE with a password", false,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::UseWithPassword, a, 1, 5, "pw"));
             r.bound();
             return Texts{};
         },
         {"password 5", "answer 1 OK"}, {}, {"onClientAfterBind <asker>"}},
        {"USE with a password of a device bound here", true,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::UseWithPassword, a, 1, 5, "pw"));
             return Texts{};
         },
         {"answer 1 REFUSED"}, {}, {}},
        {"auto-use, a server's use request, a wait until free (no control answer)", false,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::Use, a, 0));
             Texts ran = r.hooksEnd();
             r.bound();
             return ran;
         },
         {"use 5"}, {"before-bind <asker>"}, {"onClientAfterBind <asker>"}},
        {"STOP USING", true,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::Release, a, 1));
             Texts ran = r.hooksEnd();
             r.released();
             return ran;
         },
         {"stop 5", "answer 1 OK"}, {"before-unbind <asker>"}, {"onClientAfterUnbind <asker>"}},
        {"STOP USING ALL LOCAL", true,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(DeviceRequest(Kind::ReleaseAllLocal, a));
             r.released();
             return Texts{};
         },
         {"stop 5"}, {}, {"onClientAfterUnbind <asker>"}},
        {"STOP USING ALL with a hub text", true,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(DeviceRequest(Kind::ReleaseAll, a, 0, 0, "192.168.1.9:7575"));
             r.released();
             return Texts{};
         },
         {"stop 5"}, {}, {"onClientAfterUnbind <asker>"}},
        {"the administrator's release of an unlisted device", false,
         [](OwnerRig& r, const Asker& a) {
             r.admin = true;
             r.owner.submit(OwnerRig::request(Kind::Release, a, 1, 9));
             return Texts{};
         },
         {"stop 9", "answer 1 OK"}, {}, {}},
        {"the driver gives back what it could not attach", false,
         [](OwnerRig& r, const Asker& a) {
             r.owner.submit(OwnerRig::request(Kind::Use, a, 1));
             Texts ran = r.hooksEnd();
             r.bound(false);
             r.released();
             return ran;
         },
         {"use 5", "answer 1 FAILED", "stop 5"}, {"before-bind <asker>"},
         {"onClientAfterBind <asker>", "onClientAfterUnbind <asker>"}},
    };
    for (const Asker& asker : {Asker::instance(), Asker::user(1000), Asker::unknown()}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.sender) + " of " + who(asker));
            OwnerRig r;
            r.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5, row.boundFirst ? 3 : 1)});
            if (row.boundFirst)
                r.attachedDevices.insert({2, 5});
            auto named = [&](Texts texts) {
                for (std::string& t : texts)
                    if (const size_t at = t.find("<asker>"); at != std::string::npos)
                        t.replace(at, 7, who(asker));
                return texts;
            };
            EXPECT_EQ(row.play(r, asker), named(row.before));
            EXPECT_EQ(r.posted.take(), named(row.posted));
            EXPECT_EQ(r.afterHooks(), named(row.after));
            EXPECT_EQ(r.owner.pending(), 0u);
        }
    }
}

// A retry and a wait until free stay the asker's: the retry asks again in
// their name, the wait keeps their answer for the use it leads to.
TEST(DeviceOwner, RetriesAndWaitsUntilFreeStayTheAskers)
{
    for (const Asker& asker : {Asker::instance(), Asker::user(1000), Asker::unknown()}) {
        SCOPED_TRACE(who(asker));
        OwnerRig r;
        r.addLab();
        r.config.set(kAll, "1");
        r.owner.submit(OwnerRig::request(Kind::Use, asker, 1));
        r.hooksEnd();
        BindAckEvent failed;
        failed.address = 5;
        failed.connectionId = 2;
        failed.result = 1;
        r.owner.bindAnswered(failed);
        EXPECT_EQ(r.scheduler.uses, (Uses{{5, 2, 2, asker}}));
        EXPECT_EQ(r.posted.take(), (Texts{"use 5", "answer 1 FAILED"}));

        r.owner.submit(OwnerRig::request(Kind::Use, asker, 2));
        r.hooksEnd();
        r.owner.waitUntilFree(5, 2);
        EXPECT_EQ(r.posted.take(), (Texts{"use 5"})) << "no answer until the use it waits for";
        ASSERT_EQ(r.mirror.useWhenFreeDevices().size(), 1u);
        EXPECT_EQ(r.mirror.useWhenFreeDevices().front().asker, asker);
        EXPECT_EQ(r.mirror.useWhenFreeDevices().front().answerTags, std::vector<long>{2});
    }
}

// One device's requests go one at a time in the order they came, each
// answered by its own outcome: a use that comes while another asker's
// release waits for its hook is carried out after the release, and a later
// request of the same asker joins or replaces only its own.
TEST(DeviceOwner, OneDevicesRequestsAreCarriedOutInTheOrderTheyCame)
{
    const Asker root = Asker::instance();
    const Asker other = Asker::user(1000);
    struct Case {
        const char* name;
        Asker releaser;
        Asker user;
    };
    for (const Case& c : {Case{"another user's release, then root's use", other, root},
                          Case{"root's release, then another user's uses", root, other}}) {
        SCOPED_TRACE(c.name);
        OwnerRig r;
        r.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5, 3)});
        r.attachedDevices.insert({2, 5});
        r.owner.submit(OwnerRig::request(Kind::Release, c.releaser, 1));
        r.owner.submit(OwnerRig::request(Kind::Use, c.user, 2));
        // The same asker again: joins its own waiting use.
        r.owner.submit(OwnerRig::request(Kind::Use, c.user, 3));
        EXPECT_EQ(r.posted.take(), Texts{}) << "nothing is sent or answered while the release's hook runs";
        EXPECT_EQ(r.hooksEnd(), Texts{"before-unbind " + who(c.releaser)});
        EXPECT_EQ(r.posted.take(), Texts{"stop 5"});
        r.released();
        EXPECT_EQ(r.posted.take(), Texts{"answer 1 OK"});
        EXPECT_EQ(r.hooksEnd(), Texts{"before-bind " + who(c.user)});
        r.bound();
        EXPECT_EQ(r.posted.take(), (Texts{"use 5", "answer 2 OK", "answer 3 OK"}));
        EXPECT_EQ(r.afterHooks(), (Texts{"onClientAfterUnbind " + who(c.releaser), "onClientAfterBind " + who(c.user)}));
    }

    // Another asker's request neither joins nor replaces a waiting one; the
    // same asker's release replaces its own waiting use, which fails.
    OwnerRig r;
    r.addLab();
    r.owner.submit(OwnerRig::request(Kind::Use, root, 1));
    r.owner.submit(OwnerRig::request(Kind::Use, other, 2));
    r.owner.submit(OwnerRig::request(Kind::Use, Asker::user(1001), 3));
    r.owner.submit(OwnerRig::request(Kind::Release, Asker::user(1001), 4));
    EXPECT_EQ(r.posted.take(), Texts{"answer 3 FAILED"});
    EXPECT_EQ(r.owner.pending(), 3u);
}

// The rules that hold a device are switched off in one save before its
// release: when the file refuses one of them, none is off and the device is
// kept, with nothing sent.
TEST(DeviceOwner, AReleaseSwitchesItsRulesOffInOneSaveOrKeepsTheDevice)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the hub rule refused" : "saved");
        OwnerRig r;
        r.add(DeviceUseWorld::server(), {DeviceUseWorld::device(2, 5, 3)});
        r.attachedDevices.insert({2, 5});
        r.config.set(kDevicePort, "1");
        r.config.set(kHub, "1");
        if (refused)
            r.config.refuseChangesOf(kHub);
        const int saves = r.config.flushCount();

        EXPECT_EQ(r.owner.submit(OwnerRig::request(Kind::Release, Asker::instance(), 1)), !refused);

        EXPECT_EQ(r.config.flushCount() - saves, refused ? 0 : 1);
        const wxString on = refused ? "1" : "0";
        EXPECT_EQ(r.config.readConfigString(kDevicePort, "?"), on);
        EXPECT_EQ(r.config.readConfigString(kHub, "?"), on);
        if (refused) {
            EXPECT_EQ(r.owner.pending(), 0u);
            EXPECT_EQ(r.posted.take(), Texts{});
        } else {
            EXPECT_EQ(r.hooksEnd(), Texts{"before-unbind " + who(Asker::instance())});
            EXPECT_EQ(r.posted.take(), Texts{"stop 5"});
        }
    }
}
