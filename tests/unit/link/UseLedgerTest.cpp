#include "link/UseLedger.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {
constexpr HookAsker kRoot = HookAsker::Instance;
constexpr HookAsker kOther = HookAsker::OtherUser;
}  // namespace

// A device password is answered by the server as a use request: it goes
// only for a device neither bound here nor awaiting an answer, or the
// server's answer would bind the device a second time.
TEST(UseLedger, APasswordGoesOnlyForADeviceNeitherBoundNorAwaited)
{
    constexpr uint32_t kDevice = 5;
    struct Case {
        const char* name;
        std::function<void(UseLedger&)> before;
        bool sent;
        // The next bind acknowledgement answers a request: the one before
        // or the password.
        bool answered;
    } cases[] = {
        {"nothing asked", [](UseLedger&) {}, true, true},
        {"a use request awaits", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice, kRoot)); }, false, true},
        {"a password awaits", [](UseLedger& l) { ASSERT_TRUE(l.askWithPassword(kDevice, kRoot)); }, false, true},
        {"bound", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice, kRoot) && l.answerBind(kDevice, true)); }, false, false},
        {"refused", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice, kRoot) && l.answerBind(kDevice, false)); }, true, true},
        {"bound, then released",
         [](UseLedger& l) {
             ASSERT_TRUE(l.askUse(kDevice, kRoot) && l.answerBind(kDevice, true) && l.answerUnbind(kDevice, true));
         },
         true, true},
        {"another device bound", [](UseLedger& l) { ASSERT_TRUE(l.askUse(6, kRoot) && l.answerBind(6, true)); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLedger ledger;
        c.before(ledger);
        EXPECT_EQ(ledger.askWithPassword(kDevice, kRoot), c.sent);
        EXPECT_EQ(ledger.answerBind(kDevice, true).has_value(), c.answered);
        EXPECT_FALSE(ledger.answerBind(kDevice, true));
    }
}

// Each answer gives back who asked for the request that went, whoever asked
// for the device since: the hooks the answer causes take that asker's turn.
TEST(UseLedger, AnAnswerGivesBackWhoAskedForTheRequestThatWent)
{
    constexpr uint32_t kDevice = 5;
    struct Case {
        const char* name;
        std::function<void(UseLedger&)> asks;
        std::optional<HookAsker> bindAnswers;
        std::optional<HookAsker> unbindAnswers;
    } cases[] = {
        {"root's use; another user's while it awaits its answer",
         [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice, kRoot)); EXPECT_FALSE(l.askUse(kDevice, kOther)); }, kRoot,
         kRoot},
        {"another user's use; root's while it awaits its answer",
         [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice, kOther)); EXPECT_FALSE(l.askUse(kDevice, kRoot)); }, kOther,
         kOther},
        {"another user's password; root's use while it awaits its answer",
         [](UseLedger& l) {
             ASSERT_TRUE(l.askWithPassword(kDevice, kOther));
             EXPECT_FALSE(l.askUse(kDevice, kRoot));
         },
         kOther, kOther},
        {"nothing asked", [](UseLedger&) {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLedger ledger;
        c.asks(ledger);
        EXPECT_EQ(ledger.answerBind(kDevice, true), c.bindAnswers);
        // A server that releases the device by itself: whoever asked for its use.
        EXPECT_EQ(ledger.answerUnbind(kDevice, false), c.unbindAnswers);
        if (!c.bindAnswers)
            continue;
        // A release asked for: whoever asked for it, once.
        ledger.askRelease(kDevice, kOther);
        ledger.askRelease(kDevice, kRoot);
        EXPECT_EQ(ledger.answerUnbind(kDevice, true), kRoot);
        EXPECT_FALSE(ledger.answerUnbind(kDevice, true));
        ledger.askRelease(kDevice, kOther);
        EXPECT_FALSE(ledger.answerUnbind(kDevice, true)) << "a release of a device not bound answers nothing";
    }
}
