#include "link/UseLedger.h"

#include <gtest/gtest.h>

#include <functional>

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
        {"a use request awaits", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice)); }, false, true},
        {"a password awaits", [](UseLedger& l) { ASSERT_TRUE(l.askWithPassword(kDevice)); }, false, true},
        {"bound", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice) && l.answerBind(kDevice, true)); }, false, false},
        {"refused", [](UseLedger& l) { ASSERT_TRUE(l.askUse(kDevice) && l.answerBind(kDevice, false)); }, true, true},
        {"bound, then released",
         [](UseLedger& l) {
             ASSERT_TRUE(l.askUse(kDevice) && l.answerBind(kDevice, true) && l.answerUnbind(kDevice, true));
         },
         true, true},
        {"another device bound", [](UseLedger& l) { ASSERT_TRUE(l.askUse(6) && l.answerBind(6, true)); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLedger ledger;
        c.before(ledger);
        EXPECT_EQ(ledger.askWithPassword(kDevice), c.sent);
        EXPECT_EQ(ledger.answerBind(kDevice, true), c.answered);
        EXPECT_FALSE(ledger.answerBind(kDevice, true));
    }
}
