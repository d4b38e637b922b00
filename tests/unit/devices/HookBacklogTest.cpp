// Which hook commands wait and which runs next: another user's requests and
// one server's devices, however many hubs they bring or however often the
// server reconnects, cannot push out or hold up the hooks of root's own
// requests, and a drop is told once per share.
#include "devices/HookBacklog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Share = HookBacklog::Share;
const Asker kRoot = Asker::instance();
const Asker kOther = Asker::user(65534);

HookBacklog::Entry entry(const Asker& asker, const std::string& server, uint16_t connectionId, uint32_t address,
                         const std::string& key = "k", const std::string& command = "c")
{
    return HookBacklog::Entry{asker, server, connectionId, address, key, command};
}

// A share of root's on `server` with commands for distinct devices of the connection.
void fillShare(HookBacklog& backlog, const std::string& server, uint16_t connectionId = 1)
{
    for (uint32_t a = 1; a <= HookBacklog::kMaxPerShare; ++a)
        ASSERT_TRUE(backlog.add(entry(kRoot, server, connectionId, a)).queued);
}

// Everything that waits, in the order it runs.
std::vector<HookBacklog::Entry> drain(HookBacklog& backlog)
{
    std::vector<HookBacklog::Entry> order;
    for (size_t i = 0; i < HookBacklog::kMaxWaiting + 1; ++i) {
        auto next = backlog.next();
        if (!next)
            break;
        order.push_back(*next);
    }
    return order;
}

// How many commands run before root's command (key "root").
size_t turnsBeforeRoot(HookBacklog& backlog)
{
    const auto order = drain(backlog);
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i].key == "root")
            return i;
    return order.size();
}

} // namespace

// Root's one command, added after a flood, runs within a turn or two
// whoever and whatever brought the flood.
TEST(HookBacklog, RootsCommandWaitsNoMoreThanATurnBehindAFlood)
{
    struct Case {
        const char* name;
        // Adds the flood: the n-th command of it.
        HookBacklog::Entry (*flood)(uint32_t n);
        size_t count;
        size_t mostBefore;
    };
    const Case cases[] = {
        // Another user's 60 hubs, one device each.
        {"another user's hubs", [](uint32_t n) { return entry(kOther, "hub" + std::to_string(n), n, 1); }, 60, 1},
        // One server that reconnects every few seconds: each time a new
        // connection id, and its devices bound anew by the instance's rules.
        {"a server that reconnects",
         [](uint32_t n) { return entry(kRoot, "10.0.0.9", static_cast<uint16_t>(100 + n / 4), n % 4, "k"); }, 60,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HookBacklog backlog;
        for (uint32_t n = 1; n <= c.count; ++n)
            backlog.add(c.flood(n));
        const HookBacklog::Added root = backlog.add(entry(kRoot, "labhost", 1, 5, "root"));
        EXPECT_TRUE(root.queued);
        EXPECT_FALSE(root.dropped);
        EXPECT_LE(turnsBeforeRoot(backlog), c.mostBefore);
    }
}

// The askers take turns, and within each the servers; each share keeps its
// own order, whatever connection of the server a command came from.
TEST(HookBacklog, AskersThenServersTakeTurns)
{
    HookBacklog backlog;
    backlog.add(entry(kOther, "b", 7, 1));
    backlog.add(entry(kOther, "b", 8, 2));
    backlog.add(entry(kOther, "a", 9, 3));
    backlog.add(entry(kRoot, "b", 3, 4));
    backlog.add(entry(kRoot, "b", 4, 5));
    backlog.add(entry(kRoot, "c", 5, 6));
    std::vector<uint32_t> order;
    for (const auto& e : drain(backlog))
        order.push_back(e.address);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 3, 6, 1, 5, 2}));
    EXPECT_EQ(backlog.size(), 0u);
}

// One share holds at most its part, and its drops are told once until it
// has run empty; others still get in.
TEST(HookBacklog, AShareKeepsToItsPartAndIsToldOnce)
{
    HookBacklog backlog;
    int told = 0;
    int dropped = 0;
    // A server's connections, one after another, fill one share.
    for (uint32_t a = 1; a <= 80; ++a) {
        const HookBacklog::Added added = backlog.add(entry(kOther, "evil", static_cast<uint16_t>(a), a));
        dropped += added.dropped ? 1 : 0;
        told += added.firstDrop ? 1 : 0;
        if (added.dropped) {
            EXPECT_FALSE(added.queued);
            EXPECT_EQ(added.dropped->address, a);
        }
    }
    EXPECT_EQ(dropped, 80 - static_cast<int>(HookBacklog::kMaxPerShare));
    EXPECT_EQ(told, 1);
    // The same server's hooks for root's own requests are a share of their own.
    EXPECT_TRUE(backlog.add(entry(kRoot, "evil", 1, 5, "root")).queued);
    EXPECT_EQ(backlog.size(), HookBacklog::kMaxPerShare + 1);

    ASSERT_TRUE(backlog.next());
    ASSERT_TRUE(backlog.next());
    EXPECT_TRUE(backlog.add(entry(kOther, "evil", 1, 102)).queued);
    EXPECT_FALSE(backlog.add(entry(kOther, "evil", 1, 103)).firstDrop);
    drain(backlog);
    for (uint32_t a = 1; a <= HookBacklog::kMaxPerShare; ++a)
        backlog.add(entry(kOther, "evil", 1, a));
    EXPECT_TRUE(backlog.add(entry(kOther, "evil", 1, 106)).firstDrop);
}

// With the whole backlog full, a smaller share takes the place of the
// newest command of the largest, until the shares are even.
TEST(HookBacklog, ManySharesFillingTheWholeMakeRoomForASmallerOne)
{
    HookBacklog backlog;
    uint16_t connectionId = 0;
    for (const char* server : {"s1", "s2", "s3", "s4"})
        fillShare(backlog, server, ++connectionId);
    ASSERT_EQ(backlog.size(), HookBacklog::kMaxWaiting);

    const HookBacklog::Added first = backlog.add(entry(kRoot, "s5", 5, 1));
    EXPECT_TRUE(first.queued);
    ASSERT_TRUE(first.dropped);
    EXPECT_EQ(first.dropped->server, "s1");
    EXPECT_EQ(first.dropped->address, HookBacklog::kMaxPerShare);
    EXPECT_TRUE(first.firstDrop);

    std::map<std::string, int> toldFor;
    for (uint32_t a = 2; a <= 20; ++a) {
        const HookBacklog::Added added = backlog.add(entry(kRoot, "s5", 5, a));
        if (added.firstDrop)
            ++toldFor[added.dropped->server];
    }
    EXPECT_EQ(backlog.size(), HookBacklog::kMaxWaiting);
    EXPECT_EQ(toldFor, (std::map<std::string, int>{{"s2", 1}, {"s3", 1}, {"s4", 1}, {"s5", 1}}));

    std::map<std::string, size_t> left;
    for (const auto& e : drain(backlog))
        ++left[e.server];
    EXPECT_EQ(left, (std::map<std::string, size_t>{{"s1", 12}, {"s2", 13}, {"s3", 13}, {"s4", 13}, {"s5", 13}}));
}

// A later command of the same asker, device and key replaces the waiting one
// and goes last, so a device bound, released and bound again ends on its
// bind; another asker's never replaces it.
TEST(HookBacklog, SameDeviceAndKeyReplaceTheWaitingCommand)
{
    struct Case {
        HookBacklog::Entry later;
        std::vector<std::string> runs;  // key=command, in order
    };
    const std::vector<Case> cases = {
        {entry(kRoot, "s", 1, 5, "bind", "b2"), {"unbind=u", "bind=b2"}},
        {entry(kRoot, "s", 1, 5, "unbind", "u2"), {"bind=b", "unbind=u2"}},
        {entry(kRoot, "s", 1, 6, "bind", "b2"), {"bind=b", "unbind=u", "bind=b2"}},
        {entry(kRoot, "s", 2, 5, "bind", "b2"), {"bind=b", "unbind=u", "bind=b2"}},
        // Asked by another user: their own command, in their own turn.
        {entry(kOther, "s", 1, 5, "bind", "b2"), {"bind=b", "bind=b2", "unbind=u"}},
    };
    for (const Case& c : cases) {
        HookBacklog backlog;
        backlog.add(entry(kRoot, "s", 1, 5, "bind", "b"));
        backlog.add(entry(kRoot, "s", 1, 5, "unbind", "u"));
        const HookBacklog::Added added = backlog.add(c.later);
        EXPECT_TRUE(added.queued);
        EXPECT_FALSE(added.dropped);
        std::vector<std::string> runs;
        for (const auto& e : drain(backlog))
            runs.push_back(e.key + "=" + e.command);
        EXPECT_EQ(runs, c.runs) << c.later.connectionId << "/" << c.later.address << "/" << c.later.key;
    }

    // A full share still takes the replacement.
    HookBacklog full;
    fillShare(full, "s");
    const HookBacklog::Added again = full.add(entry(kRoot, "s", 1, 1, "k", "newer"));
    EXPECT_TRUE(again.queued);
    EXPECT_FALSE(again.dropped);
    EXPECT_EQ(full.size(), HookBacklog::kMaxPerShare);
}
