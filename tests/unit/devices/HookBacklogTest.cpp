// Which hook commands wait: a server whose devices keep the backlog full
// cannot push out the hooks of another server's devices, and a drop is told
// once per connection.
#include "devices/HookBacklog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

HookBacklog::Entry entry(uint16_t connectionId, uint32_t address, const std::string& key = "k",
                         const std::string& command = "c")
{
    return HookBacklog::Entry{connectionId, address, key, command};
}

// Fills the connection's share with commands for distinct devices.
void fillShare(HookBacklog& backlog, uint16_t connectionId)
{
    for (uint32_t a = 1; a <= HookBacklog::kMaxPerConnection; ++a)
        ASSERT_TRUE(backlog.add(entry(connectionId, a)).queued);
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

} // namespace

TEST(HookBacklog, OneServersDevicesKeepToTheirShareAndAreToldOnce)
{
    HookBacklog backlog;
    int told = 0;
    int dropped = 0;
    for (uint32_t a = 1; a <= 80; ++a) {
        const HookBacklog::Added added = backlog.add(entry(1, a));
        dropped += added.dropped ? 1 : 0;
        told += added.firstDrop ? 1 : 0;
        if (added.dropped) {
            EXPECT_FALSE(added.queued);
            EXPECT_EQ(added.dropped->address, a);
        }
    }
    EXPECT_EQ(dropped, 80 - static_cast<int>(HookBacklog::kMaxPerConnection));
    EXPECT_EQ(told, 1);
    // Root's own device on another connection still gets in.
    const HookBacklog::Added own = backlog.add(entry(2, 5, "/Events/onClientAfterBind.1234.5678.5.Lab"));
    EXPECT_TRUE(own.queued);
    EXPECT_FALSE(own.dropped);
    EXPECT_EQ(backlog.size(), HookBacklog::kMaxPerConnection + 1);
}

// With the whole backlog full, a connection with less waiting takes the place
// of the newest command of the largest, until the shares are even.
TEST(HookBacklog, ManyServersFillingTheWholeMakeRoomForASmallerBacklog)
{
    HookBacklog backlog;
    for (uint16_t c = 1; c <= 4; ++c)
        fillShare(backlog, c);
    ASSERT_EQ(backlog.size(), HookBacklog::kMaxWaiting);

    const HookBacklog::Added first = backlog.add(entry(5, 1));
    EXPECT_TRUE(first.queued);
    ASSERT_TRUE(first.dropped);
    EXPECT_EQ(first.dropped->connectionId, 1);
    EXPECT_EQ(first.dropped->address, HookBacklog::kMaxPerConnection);
    EXPECT_TRUE(first.firstDrop);

    std::map<uint16_t, int> toldFor;
    for (uint32_t a = 2; a <= 20; ++a) {
        const HookBacklog::Added added = backlog.add(entry(5, a));
        if (added.firstDrop)
            ++toldFor[added.dropped->connectionId];
    }
    EXPECT_EQ(backlog.size(), HookBacklog::kMaxWaiting);
    EXPECT_EQ(toldFor, (std::map<uint16_t, int>{{2, 1}, {3, 1}, {4, 1}, {5, 1}}));

    std::map<uint16_t, size_t> left;
    for (const auto& e : drain(backlog))
        ++left[e.connectionId];
    EXPECT_EQ(left, (std::map<uint16_t, size_t>{{1, 12}, {2, 13}, {3, 13}, {4, 13}, {5, 13}}));
}

// Connections take turns; within one the order is kept.
TEST(HookBacklog, ConnectionsTakeTurns)
{
    HookBacklog backlog;
    for (uint32_t a = 1; a <= 3; ++a)
        backlog.add(entry(7, a));
    backlog.add(entry(3, 9));
    backlog.add(entry(9, 4));
    std::vector<std::pair<uint16_t, uint32_t>> order;
    for (const auto& e : drain(backlog))
        order.emplace_back(e.connectionId, e.address);
    EXPECT_EQ(order, (std::vector<std::pair<uint16_t, uint32_t>>{{3, 9}, {7, 1}, {9, 4}, {7, 2}, {7, 3}}));
    EXPECT_EQ(backlog.size(), 0u);
}

// A later command of the same device and key replaces the waiting one and
// goes last, so a device bound, released and bound again ends on its bind.
TEST(HookBacklog, SameDeviceAndKeyReplaceTheWaitingCommand)
{
    struct Case {
        HookBacklog::Entry later;
        std::vector<std::string> runs;  // key=command, in order
    };
    const std::vector<Case> cases = {
        {entry(1, 5, "bind", "b2"), {"unbind=u", "bind=b2"}},
        {entry(1, 5, "unbind", "u2"), {"bind=b", "unbind=u2"}},
        {entry(1, 6, "bind", "b2"), {"bind=b", "unbind=u", "bind=b2"}},
        {entry(2, 5, "bind", "b2"), {"bind=b", "bind=b2", "unbind=u"}},
    };
    for (const Case& c : cases) {
        HookBacklog backlog;
        backlog.add(entry(1, 5, "bind", "b"));
        backlog.add(entry(1, 5, "unbind", "u"));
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
    fillShare(full, 1);
    const HookBacklog::Added again = full.add(entry(1, 1, "k", "newer"));
    EXPECT_TRUE(again.queued);
    EXPECT_FALSE(again.dropped);
    EXPECT_EQ(full.size(), HookBacklog::kMaxPerConnection);
}

// A drop is told again once the connection's backlog has run empty, or the
// connection has ended.
TEST(HookBacklog, DropIsToldAgainAfterTheBacklogDrainsOrTheConnectionEnds)
{
    HookBacklog backlog;
    fillShare(backlog, 1);
    EXPECT_TRUE(backlog.add(entry(1, 100)).firstDrop);
    EXPECT_FALSE(backlog.add(entry(1, 101)).firstDrop);
    ASSERT_TRUE(backlog.next());
    ASSERT_TRUE(backlog.add(entry(1, 102)).queued);
    EXPECT_FALSE(backlog.add(entry(1, 103)).firstDrop);

    backlog.connectionEnded(1);
    EXPECT_TRUE(backlog.add(entry(1, 104)).firstDrop);
    EXPECT_FALSE(backlog.add(entry(1, 105)).firstDrop);

    drain(backlog);
    fillShare(backlog, 1);
    EXPECT_TRUE(backlog.add(entry(1, 106)).firstDrop);
}
