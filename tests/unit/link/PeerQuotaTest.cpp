// The room for connections per peer address and in all: slots come back
// when their tickets go, whichever thread lets them go.
#include "link/PeerQuota.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

TEST(PeerQuota, SharePerPeerAndTotalAreKeptAndComeBackWithTheTickets)
{
    auto quota = PeerQuota::make(5, 2);
    std::vector<std::unique_ptr<PeerQuota::Ticket>> held;
    for (const char* peer : {"A", "A", "B", "B", "C"}) {
        held.push_back(quota->take({peer}));
        ASSERT_TRUE(held.back()) << peer;
    }
    EXPECT_FALSE(quota->take({"A"}));  // A's share
    EXPECT_FALSE(quota->take({"D"}));  // the total
    EXPECT_EQ(quota->held(), 5u);
    held[0].reset();
    EXPECT_TRUE(quota->take({"A"}));  // the temporary gives it back at once
    auto d = quota->take({"D"});
    ASSERT_TRUE(d);
    EXPECT_FALSE(quota->take({"A"}));  // the total again
    d.reset();
    held.clear();
    EXPECT_EQ(quota->held(), 0u);
}

TEST(PeerQuota, TotalOnlyQuotaIgnoresThePeer)
{
    auto quota = PeerQuota::make(2, 0);
    auto a = quota->take({""});
    auto b = quota->take({""});
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(quota->take({"x"}));
}

TEST(PeerQuota, TicketsOutliveTheirOwnerAndReturnFromOtherThreads)
{
    std::unique_ptr<PeerQuota::Ticket> kept;
    std::weak_ptr<PeerQuota> watch;
    {
        auto quota = PeerQuota::make(64, 8);
        watch = quota;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([quota, t] {
                for (int i = 0; i < 1000; ++i) {
                    auto ticket = quota->take(std::to_string(t));
                    ASSERT_TRUE(ticket);
                }
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(quota->held(), 0u);
        kept = quota->take({"late"});
    }
    EXPECT_FALSE(watch.expired());
    kept.reset();
    EXPECT_TRUE(watch.expired());
}

// In whichever share is full, the peer's own, its network's or the total,
// a ticket there gives way to the newcomer, and its slot is counted free at
// once, before its holder lets the ticket go.
TEST(PeerQuota, InAFullShareTheTicketHeldLongestThereGivesWay)
{
    using Share = PeerQuota::Share;
    auto quota = PeerQuota::make(5, 2, 3);
    std::vector<std::string> evicted;
    std::vector<std::unique_ptr<PeerQuota::Ticket>> held;
    struct Step {
        const char* name;
        PeerQuota::Key key;
        const char* givesWay;  // "" for nobody
        Share share;
        size_t held;
    };
    const Step steps[] = {
        {"d1", {"D", ""}, "", Share::None, 1},
        {"a1", {"A", "N"}, "", Share::None, 2},
        {"a2", {"A", "N"}, "", Share::None, 3},
        {"a3", {"A", "N"}, "a1", Share::Peer, 3},     // A's own share: A's oldest, not d1
        {"b1", {"B", "N"}, "", Share::None, 4},
        {"c1", {"C", "N"}, "a2", Share::Network, 4},  // N's share: N's oldest, not d1
        {"e1", {"E", "M"}, "", Share::None, 5},
        {"f1", {"F", "M"}, "a3", Share::Total, 5},    // the total: the fullest network's oldest
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        evicted.clear();
        Share share = Share::None;
        const std::string name = s.name;
        held.push_back(quota->takeOrEvictOldest(s.key, [&evicted, name] { evicted.push_back(name); }, &share));
        EXPECT_TRUE(held.back());
        EXPECT_EQ(evicted, *s.givesWay ? std::vector<std::string>{s.givesWay} : std::vector<std::string>{});
        EXPECT_EQ(share, s.share);
        EXPECT_EQ(quota->held(), s.held);
    }
    // The evicted tickets going later changes no count; one given back
    // leaves room without evicting anyone.
    for (size_t gone : {1, 2, 3})  // a1, a2, a3
        held[gone].reset();
    EXPECT_EQ(quota->held(), 5u);
    held[6].reset();  // e1
    evicted.clear();
    EXPECT_TRUE(quota->takeOrEvictOldest({"G", ""}, nullptr));
    EXPECT_TRUE(evicted.empty());
}

// Which ticket gives way in a full share: the one held longest in the
// fullest part of it (within all, a network or an address without one;
// within a network, an address), the newcomer counted in its own part. A
// server that holds one place is not pushed out by peers that hold many and
// dial again, however long it takes to log in.
struct GiveWayCase {
    const char* name;
    size_t total, perPeer, perNetwork;
    // In order of arrival: a name, its address, its network.
    std::vector<std::array<const char*, 3>> arrivals;
    std::vector<std::string> givesWay;  // in order, over all arrivals
};

class FullestGivesWay : public testing::TestWithParam<GiveWayCase> {};

TEST_P(FullestGivesWay, TheOldestOfTheFullestPartGivesWay)
{
    const GiveWayCase& c = GetParam();
    auto quota = PeerQuota::make(c.total, c.perPeer, c.perNetwork);
    std::vector<std::string> evicted;
    std::vector<std::unique_ptr<PeerQuota::Ticket>> held;
    for (const auto& a : c.arrivals) {
        const std::string name = a[0];
        held.push_back(quota->takeOrEvictOldest({a[1], a[2]}, [&evicted, name] { evicted.push_back(name); }));
        EXPECT_TRUE(held.back()) << name;
    }
    EXPECT_EQ(evicted, c.givesWay);
}

INSTANTIATE_TEST_SUITE_P(
    PeerQuota, FullestGivesWay,
    testing::Values(
        // The newcomer of an empty share takes from the fullest address,
        // and so do the peers that dial again; r keeps its one place.
        GiveWayCase{"RedialsTakeFromTheFullestNotFromTheOnlyPlace",
                    5,
                    2,
                    0,
                    {{"r", "R", ""},
                     {"a1", "A", ""},
                     {"a2", "A", ""},
                     {"b1", "B", ""},
                     {"b2", "B", ""},
                     {"c1", "C", ""},
                     {"a3", "A", ""},
                     {"b3", "B", ""}},
                    {"a1", "a2", "b1"}},
        // Counted with the newcomer, its own address is the fullest.
        GiveWayCase{"TheFullestAddressGivesWayToItself",
                    4,
                    3,
                    0,
                    {{"r", "R", ""}, {"b1", "B", ""}, {"a1", "A", ""}, {"a2", "A", ""}, {"a3", "A", ""}},
                    {"a1"}},
        // Every part holds one: the one held longest gives way, so that a
        // peer of an empty share still gets a place.
        GiveWayCase{"AllAloneTheOldestGivesWay",
                    3,
                    2,
                    0,
                    {{"r", "R", ""}, {"a", "A", ""}, {"b", "B", ""}, {"c", "C", ""}},
                    {"r"}},
        // A full /64: its fullest address gives way, not another host's
        // only place.
        GiveWayCase{"InAFullNetworkTheFullestAddress",
                    10,
                    3,
                    4,
                    {{"r", "R", "N"}, {"x1", "X", "N"}, {"x2", "X", "N"}, {"y1", "Y", "N"}, {"z1", "Z", "N"}},
                    {"x1"}},
        // All places taken: a /64 counts as one part however many addresses
        // it spreads over.
        GiveWayCase{"ANetworkIsOnePartOfTheTotal",
                    5,
                    4,
                    16,
                    {{"r", "R", ""},
                     {"x1", "X", "N"},
                     {"y1", "Y", "N"},
                     {"z1", "Z", "N"},
                     {"a1", "A", ""},
                     {"b1", "B", ""}},
                    {"x1"}},
        // And within the fullest /64, its fullest address.
        GiveWayCase{"WithinTheFullestNetworkItsFullestAddress",
                    6,
                    4,
                    16,
                    {{"x1", "X", "N"},
                     {"r", "R", ""},
                     {"y1", "Y", "N"},
                     {"y2", "Y", "N"},
                     {"a1", "A", ""},
                     {"a2", "A", ""},
                     {"b1", "B", ""}},
                    {"y1"}}),
    [](const testing::TestParamInfo<GiveWayCase>& info) { return info.param.name; });

// Tickets of take() never give way: a share they fill is refused, and
// nobody else is evicted for the refused peer.
TEST(PeerQuota, AShareFilledByTicketsThatCannotGiveWayIsRefused)
{
    auto quota = PeerQuota::make(2, 1, 2);
    bool evicted = false;
    auto mark = [&evicted] { evicted = true; };
    auto plain = quota->take({"P", "N"});
    auto q = quota->takeOrEvictOldest({"Q", "M"}, mark);
    ASSERT_TRUE(plain && q);
    PeerQuota::Share share = PeerQuota::Share::Total;
    EXPECT_FALSE(quota->takeOrEvictOldest({"P", "N"}, mark, &share));
    EXPECT_FALSE(evicted);
    EXPECT_EQ(share, PeerQuota::Share::None);
    EXPECT_EQ(quota->held(), 2u);
    auto totalOnly = PeerQuota::make(1, 0);
    auto kept = totalOnly->take({""});
    EXPECT_FALSE(totalOnly->takeOrEvictOldest({""}, nullptr));
}

TEST(PeerQuota, PeersOfOneNetworkShareALargerBoundBesideTheirOwn)
{
    auto quota = PeerQuota::make(7, 2, 3);
    struct Step {
        const char* peer;
        const char* network;
        bool taken;
    };
    const Step steps[] = {
        {"A", "N", true},  {"A", "N", true},
        {"A", "N", false},  // A's own share
        {"B", "N", true},   // another peer of A's network is not A
        {"C", "N", false},  // the network's share
        {"C", "", true},    // a peer without a network counts only by itself
        {"D", "M", true},  {"D", "M", true},
        {"E", "M", true},
        {"F", "O", false},  // the total
    };
    std::vector<std::unique_ptr<PeerQuota::Ticket>> held;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.peer) + "/" + s.network);
        auto ticket = quota->take({s.peer, s.network});
        EXPECT_EQ(static_cast<bool>(ticket), s.taken);
        if (ticket)
            held.push_back(std::move(ticket));
    }
    // B going gives the network's slot back, not A's own.
    held[2].reset();
    EXPECT_FALSE(quota->take({"A", "N"}));
    EXPECT_TRUE(quota->take({"C", "N"}));
    // Without a network share the network text is not counted.
    auto plain = PeerQuota::make(8, 2);
    auto p = plain->take({"P", "N"});
    auto q = plain->take({"Q", "N"});
    auto r = plain->take({"R", "N"});
    EXPECT_TRUE(p && q && r);
}
