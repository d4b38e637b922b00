// The room for connections per peer address and in all: slots come back
// when their tickets go, whichever thread lets them go.
#include "link/PeerQuota.h"

#include <gtest/gtest.h>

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

TEST(PeerQuota, WhenTheTotalIsTakenTheTicketHeldLongestGivesWay)
{
    auto quota = PeerQuota::make(3, 2);
    std::vector<std::string> evicted;
    auto takeAs = [&](const std::string& peer, const std::string& name) {
        return quota->takeOrEvictOldest(peer, [&evicted, name] { evicted.push_back(name); });
    };
    auto a1 = takeAs("A", "a1");
    auto b1 = takeAs("B", "b1");
    auto a2 = takeAs("A", "a2");
    ASSERT_TRUE(a1 && b1 && a2);
    // A's share is taken: refused, nobody gives way.
    EXPECT_FALSE(takeAs("A", "a3"));
    EXPECT_TRUE(evicted.empty());
    // The total is taken: the oldest gives way, and its slot is counted free
    // at once, before its holder lets the ticket go.
    auto c1 = takeAs("C", "c1");
    ASSERT_TRUE(c1);
    EXPECT_EQ(evicted, std::vector<std::string>{"a1"});
    EXPECT_EQ(quota->held(), 3u);
    // A has one slot again; the next to give way is b1, then a2.
    auto a3 = takeAs("A", "a3");
    ASSERT_TRUE(a3);
    EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "b1"}));
    // The evicted tickets going later changes no count; one given back
    // leaves room without evicting anyone.
    a1.reset();
    b1.reset();
    EXPECT_EQ(quota->held(), 3u);
    c1.reset();
    EXPECT_TRUE(takeAs("D", "d1"));
    EXPECT_EQ(evicted.size(), 2u);
    // Tickets of take() never give way.
    auto plain = PeerQuota::make(1, 0);
    auto kept = plain->take({""});
    EXPECT_FALSE(plain->takeOrEvictOldest({""}, nullptr));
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

TEST(PeerQuota, AFullNetworkShareIsRefusedWithoutEvictingAnyone)
{
    auto quota = PeerQuota::make(3, 2, 2);
    std::vector<std::string> evicted;
    auto takeAs = [&](const PeerQuota::Key& key, const std::string& name) {
        return quota->takeOrEvictOldest(key, [&evicted, name] { evicted.push_back(name); });
    };
    auto a = takeAs({"A", "N"}, "a");
    auto b = takeAs({"B", "N"}, "b");
    auto c = takeAs({"C", "M"}, "c");
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(takeAs({"D", "N"}, "d"));
    EXPECT_TRUE(evicted.empty());
    // From another network the oldest gives way, which frees a slot of N.
    EXPECT_TRUE(takeAs({"E", "O"}, "e"));
    EXPECT_EQ(evicted, std::vector<std::string>{"a"});
}
