// Auto-find searches against the simulated server's responder, each in a
// network namespace of its own whose only interface is lo with a second
// address: the search leaves 127.0.0.1 out, so it asks from 127.0.0.2 only.
#include "BusRecorder.h"
#include "FakeApplication.h"
#include "PrivateNetwork.h"

#include "SimMdnsResponder.h"

#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "discovery/LiteLookupService.h"
#include "link/Transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A FakeApplication whose IPv6 preference each case sets, with auto-find on by default.
class SearchApplication : public FakeApplication {
public:
    bool preferIPv6 = false;
    bool preferIPv6Enabled() const override { return preferIPv6; }
    // Inside the test's own namespace a search may go out.
    bool autoFindDefaultValue() const override { return true; }
};

// The responder's notes, with the time each was made.
class Notes {
public:
    // Called from the responder's observer, so each note is stamped with its arrival time and
    // stored under the lock.
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({Clock::now(), line});
    }
    // Returns the notes that begin with "MDNS-QUERY", in arrival order; rfind at position 0 tests
    // only the prefix.
    std::vector<std::pair<Clock::time_point, std::string>> queries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::pair<Clock::time_point, std::string>> out;
        for (const auto& l : lines_)
            if (l.second.rfind("MDNS-QUERY", 0) == 0)
                out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// The responder's answer for the given type: name "hub-a", port 7573, one IPv4 and one IPv6
// address, which the expected found texts repeat.
simserver::MdnsAnnouncement announce(const std::string& type)
{
    simserver::MdnsAnnouncement a;
    a.serviceType = type;
    a.txtName = "hub-a";
    a.port = 7573;
    a.ipv4 = {127, 0, 0, 9};
    a.ipv6 = std::array<uint8_t, 16>{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    return a;
}

// Runs `body` in a fresh namespace with the responder up; "!" when the
// namespace or the responder could not be had.
std::map<std::string, std::string> inNamespace(const simserver::MdnsAnnouncement& announcement,
                                               const std::function<void(std::ostream&, Notes&)>& body)
{
    // The lambda's result is the text run hands back. Setup failures return early with a leading
    // "!" so the check below can tell them from results.
    const std::string out = privatenet::run("", [&] {
        // The second loopback address must exist before the responder starts and the search
        // begins.
        if (std::system("ip addr add 127.0.0.2/8 dev lo") != 0)
            return std::string("!ip addr");
        Notes notes;
        simserver::SimMdnsResponder responder(announcement);
        responder.setNoteObserver([&](const std::string& line) { notes.add(line); });
        std::string error;
        if (!responder.start(&error))
            return "!responder: " + error;
        std::ostringstream result;
        LiteLookupService::resetFirstSearch();
        body(result, notes);
        responder.stop();
        return result.str();
    }, 60);
    // A result starting with "!" fails the test; otherwise its "key=value" lines are parsed into a
    // map.
    EXPECT_NE(out.rfind('!', 0), 0u) << out;
    return privatenet::parse(out);
}

// Builds one "host port plain|tls name;" entry per found server; take() moves the transport out of
// each payload.
std::string foundText(BusRecorder& bus)
{
    std::string text;
    for (LookupStateChangePayload p : bus.payloads<LookupStateChangePayload>(ID_SERVER_FOUND)) {
        std::unique_ptr<Transport> transport = p.transport.take();
        text += transport->host().ToStdString() + " " + std::to_string(transport->port()) +
                (transport->useTLS() ? " tls " : " plain ") + p.host.ToStdString() + ";";
    }
    return text;
}

std::string statusTexts(BusRecorder& bus)
{
    std::string text;
    for (const wxThreadEvent* e : bus.of(ID_SEARCH_STATUS_TEXT))
        text += "[" + e->GetString().ToStdString() + "]";
    return text;
}

}  // namespace

struct FindCase {
    const char* name;
    const char* serviceName;
    const char* type;
    bool preferIPv6;
    const char* found;
};

// Makes gtest print a case by its name only.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class AutoFindSearch : public testing::TestWithParam<FindCase> {};

TEST_P(AutoFindSearch, FindsTheAnsweringServerOnceFromTheSecondLoopbackAddress)
{
    const FindCase& c = GetParam();
    auto v = inNamespace(announce(c.type), [&](std::ostream& out, Notes& notes) {
        SearchApplication app;
        app.preferIPv6 = c.preferIPv6;
        app.setLong(LiteLookupService::kTimeoutKey, 1);
        BusRecorder bus({ID_SERVER_FOUND, ID_SEARCH_STATUS_TEXT});
        LiteLookupService service(&app, c.serviceName, c.serviceName, c.type);
        // The search has ended when its second status text arrives: the wait text first, then an
        // empty one, as the status check expects.
        pumpUntil([&] { return bus.count(ID_SEARCH_STATUS_TEXT) == 2; }, 10s);
        out << "found=" << foundText(bus) << "\n";
        out << "status=" << statusTexts(bus) << "\n";
        const auto queries = notes.queries();
        out << "queries=" << queries.size() << "\n";
        if (!queries.empty())
            out << "query=" << queries[0].second << "\n";
    });
    EXPECT_EQ(v["found"], c.found);
    EXPECT_EQ(v["status"], "[(Please wait, searching for hubs...)][]");
    EXPECT_EQ(v["queries"], "1");
    // The expected query length differs by the four extra characters of "_ssl_qzusb._tcp" over
    // "_qzusb._tcp".
    const std::string len = std::string(c.type) == "_qzusb._tcp" ? "35" : "39";
    EXPECT_EQ(v["query"].substr(0, v["query"].find(" from=")),
              std::string("MDNS-QUERY name=") + c.type + ".local type=12 class=32769 len=" + len);
    EXPECT_EQ(v["query"].find(" from=127.0.0.2:"), v["query"].find(" from=")) << v["query"];
}

// Each instantiated test takes its name suffix from the case name.
INSTANTIATE_TEST_SUITE_P(
    Mdns, AutoFindSearch,
    testing::Values(FindCase{"Plain", "Bonjour", "_qzusb._tcp", false, "127.0.0.9 7573 plain hub-a;"},
                    FindCase{"Tls", "Bonjour SSL", "_ssl_qzusb._tcp", false, "127.0.0.9 7573 tls hub-a;"},
                    FindCase{"PreferIPv6", "Bonjour", "_qzusb._tcp", true, "fd00::9 7573 plain hub-a;"}),
    [](const testing::TestParamInfo<FindCase>& info) { return info.param.name; });

TEST(AutoFindSearch, UnansweredSearchEndsAfterItsTimeoutAndStopEndsOneAtOnce)
{
    // The responder knows another service only: it hears the questions but
    // never answers them.
    auto v = inNamespace(announce("_other._tcp"), [&](std::ostream& out, Notes& notes) {
        SearchApplication app;
        app.setLong(LiteLookupService::kTimeoutKey, 3);
        BusRecorder bus({ID_SERVER_FOUND, ID_SEARCH_STATUS_TEXT});
        {
            LiteLookupService service(&app, "Bonjour", "Bonjour", "_qzusb._tcp");
            // With a 3 s timeout the search time, measured from its one query's note to the final
            // status text, must be at least 2.5 s and under 7 s.
            pumpUntil([&] { return bus.count(ID_SEARCH_STATUS_TEXT) == 2; }, 15s);
            const auto ended = Clock::now();
            const auto queries = notes.queries();
            using std::chrono::milliseconds;
            if (queries.size() == 1)
                out << "searchMs=" << std::chrono::duration_cast<milliseconds>(ended - queries[0].first).count() << "\n";
            out << "stoppedAfterSearch=" << service.isStopped() << "\n";
        }

        // 260 s kept in 8 bits is 4: long enough to be stopped in the middle.
        app.setLong(LiteLookupService::kTimeoutKey, 260);
        LiteLookupService service(&app, "Bonjour", "Bonjour", "_qzusb._tcp");
        out << "timeout=" << int(service.lookupTimeout()) << "\n";
        // A second query in all shows the second service is already searching when stop is called.
        pumpUntil([&] { return notes.queries().size() == 2; }, 5s);
        const auto stopping = Clock::now();
        service.stop();
        out << "stopMs=" << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count()
            << "\n";
        out << "stopped=" << service.isStopped() << "\n";
        service.refresh();  // a stopped service stays so
        // start after a stop searches again and sends a third query; no server is found, as the
        // responder answers only its own type.
        service.start();
        pumpUntil([&] { return notes.queries().size() >= 3; }, 5s);
        out << "queries=" << notes.queries().size() << "\n";
        out << "found=" << foundText(bus) << "\n";
    });
    ASSERT_FALSE(v["searchMs"].empty());
    EXPECT_GE(std::stol(v["searchMs"]), 2500);
    EXPECT_LE(std::stol(v["searchMs"]), 3000 + 4000);
    EXPECT_EQ(v["stoppedAfterSearch"], "0");
    EXPECT_EQ(v["timeout"], "4");
    // Stopped as its one-second wait for answers began: the stop ends it.
    EXPECT_LT(std::stol(v["stopMs"]), 500);
    EXPECT_EQ(v["stopped"], "1");
    EXPECT_EQ(v["queries"], "3");
    EXPECT_EQ(v["found"], "");
}

TEST(AutoFindSearch, OffMeansNoSearchAtConstructionNorOnRefresh)
{
    auto v = inNamespace(announce("_qzusb._tcp"), [&](std::ostream& out, Notes& notes) {
        SearchApplication app;
        // With AutoFind off, neither construction nor refresh may send a query.
        app.setBool("/General/AutoFind", false);
        app.setLong(LiteLookupService::kTimeoutKey, 1);
        LiteLookupService service(&app, "Bonjour", "Bonjour", "_qzusb._tcp");
        service.refresh();
        pumpFor(1500ms);
        out << "stopped=" << service.isStopped() << "\n";
        out << "queries=" << notes.queries().size() << "\n";
        // Started by hand while auto-find is off, a refresh still does nothing.
        service.start();
        // start sends one query even with auto-find off; the refresh after it must add none.
        pumpUntil([&] { return notes.queries().size() == 1; }, 5s);
        service.refresh();
        pumpFor(1500ms);
        out << "queriesAfterStart=" << notes.queries().size() << "\n";
    });
    EXPECT_EQ(v["stopped"], "1");
    EXPECT_EQ(v["queries"], "0");
    EXPECT_EQ(v["queriesAfterStart"], "1");
}

// The name of an answer comes from anyone on the network: it arrives without
// the controls that would reach a terminal or break the client-state document.
TEST(AutoFindSearch, FoundNameIsMadePrintable)
{
    simserver::MdnsAnnouncement announcement = announce("_qzusb._tcp");
    announcement.txtName = "hub\x1b[2J\x07\xef\xbf\xbf-\xc3\xa4";
    auto v = inNamespace(announcement, [&](std::ostream& out, Notes&) {
        SearchApplication app;
        app.setLong(LiteLookupService::kTimeoutKey, 1);
        BusRecorder bus({ID_SERVER_FOUND, ID_SEARCH_STATUS_TEXT});
        LiteLookupService service(&app, "Bonjour", "Bonjour", "_qzusb._tcp");
        pumpUntil([&] { return bus.count(ID_SEARCH_STATUS_TEXT) == 2; }, 10s);
        std::string names;
        for (LookupStateChangePayload p : bus.payloads<LookupStateChangePayload>(ID_SERVER_FOUND)) {
            std::unique_ptr<Transport> transport = p.transport.take();
            // Names are read back as UTF-8 bytes, so the check compares exact bytes.
            names += std::string(p.host.utf8_str()) + ";";
        }
        out << "names=" << names << "\n";
    });
    EXPECT_EQ(v["names"], "hub\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd-\xc3\xa4;");
}
