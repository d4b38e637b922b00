/*
 * Checks the pre-saved device password list, a comma-separated run of name and password fields
 * read in pairs. It tests the text functions lookup, append and removeFirst first, then
 * DevicePasswords working through a DeviceUseWorld's connection mirror and configuration. Names
 * match only as whole fields at even positions, never as part of a longer field or a password. The
 * later tests show that forget only sets a pending password, that savePendingAfterBind turns it
 * into a saved pair, and which calls write the configuration.
 */
#include "devices/PresavedPasswords.h"

#include "DeviceUseWorld.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

TEST(PresavedPasswords, LookupTakesTheFirstWholePair)
{
    struct Case {
        const char* list;
        const char* name;
        bool found;
        const char* password;
    };
    // The cases cover a name in the second pair, a missing name, and a name that only ends a
    // longer field ("MyOffice.3"). They also cover a prefix of a name, an empty password,
    // duplicate names where the first pair wins, a lone name with no password field, and an empty
    // list.
    const Case cases[] = {
        {"Office.3,first,Office.4,second", "Office.4", true, "second"},
        {"Office.3,first,Office.4,second", "Office.5", false, ""},
        {"MyOffice.3,pw", "Office.3", false, ""},
        {"Office.3,pw", "Office.", false, ""},
        {"Office.3,,Office.4,b", "Office.3", true, ""},
        {"Office.3,a,Office.3,b", "Office.3", true, "a"},
        // A password field never counts as a name.
        {"X.1,Office.3,Office.3,real", "Office.3", true, "real"},
        {"Office.3", "Office.3", false, ""},
        {"", "Office.3", false, ""},
    };
    for (const Case& c : cases) {
        // The marker makes the found case with an empty password ("Office.3,,…") prove that lookup
        // wrote the empty value rather than leaving the string alone.
        wxString password = "unchanged";
        EXPECT_EQ(PresavedPasswords::lookup(c.list, c.name, password), c.found) << c.list << " / " << c.name;
        if (c.found) {
            EXPECT_EQ(password, c.password) << c.list << " / " << c.name;
        }
    }
    // deviceName joins qualifier and address with a dot: "lab|eth0" and 7 give "lab|eth0.7", the
    // form names take in the list.
    EXPECT_EQ(PresavedPasswords::deviceName("lab|eth0", 7), "lab|eth0.7");
}

TEST(PresavedPasswords, AppendAddsOnlyANewWholePair)
{
    using S = PresavedPasswords::Saved;
    struct Case {
        const char* list;
        const char* name;
        const char* password;
        S result;
        const char* after;
    };
    // When the list has an odd field count ("Office.3,a,b"), append first adds an empty field so
    // the new name lands at an even position. The list then reads as the pairs "Office.3,a", "b,"
    // and "Office.4,pw". A comma in the name or the password gives HasComma and leaves the list as
    // it was. "$HOME" shows the password is stored as literal text.
    const Case cases[] = {
        {"", "Office.3", "pw", S::Added, "Office.3,pw"},
        {"Office.3,pw", "Office.3", "pw", S::AlreadyThere, "Office.3,pw"},
        {"Office.3,pw", "Office.3", "other", S::Added, "Office.3,pw,Office.3,other"},
        // Text that merely contains the pair is not the pair.
        {"MyOffice.3,pw", "Office.3", "pw", S::Added, "MyOffice.3,pw,Office.3,pw"},
        {"Office.3,pwx", "Office.3", "pw", S::Added, "Office.3,pwx,Office.3,pw"},
        {"Office.3,a,b", "Office.4", "pw", S::Added, "Office.3,a,b,,Office.4,pw"},
        {"", "Office.3", "p,w", S::HasComma, ""},
        {"Office.3,pw", "Off,ice.3", "pw", S::HasComma, "Office.3,pw"},
        {"", "Office.3", "$HOME", S::Added, "Office.3,$HOME"},
    };
    for (const Case& c : cases) {
        wxString list = c.list;
        EXPECT_EQ(PresavedPasswords::append(list, c.name, c.password), c.result) << c.list << " + " << c.password;
        EXPECT_EQ(list, c.after) << c.list << " + " << c.password;
        wxString found;
        // lookup returns the first pair, so after "other" is added behind an existing "pw" it
        // still yields "pw". This check only needs some non-empty password to be found after every
        // accepted append.
        if (c.result != S::HasComma) {
            EXPECT_TRUE(PresavedPasswords::lookup(list, c.name, found) && !found.empty()) << list;
        }
    }
}

TEST(PresavedPasswords, RemoveFirstTakesOutOnePairAndItsComma)
{
    struct Case {
        const char* list;
        const char* name;
        bool removed;
        const char* after;
    };
    // A removed pair takes one separating comma with it, so what is left never starts or ends with
    // a stray comma. "Office.4,b,Office.3," shows that a trailing empty password goes too. Only
    // the first of duplicate names is removed, and a name standing in a password position
    // ("X.1,Office.3") is left alone.
    const Case cases[] = {
        {"Office.3,a,Office.4,b", "Office.3", true, "Office.4,b"},
        {"Office.3,a,Office.4,b", "Office.4", true, "Office.3,a"},
        {"Office.3,a", "Office.3", true, ""},
        {"Office.3,a,Office.3,b", "Office.3", true, "Office.3,b"},
        {"Office.3,,Office.4,b", "Office.3", true, "Office.4,b"},
        {"Office.4,b,Office.3,", "Office.3", true, "Office.4,b"},
        {"MyOffice.3,a", "Office.3", false, "MyOffice.3,a"},
        {"X.1,Office.3", "Office.3", false, "X.1,Office.3"},
        {"", "Office.3", false, ""},
    };
    for (const Case& c : cases) {
        wxString list = c.list;
        EXPECT_EQ(PresavedPasswords::removeFirst(list, c.name), c.removed) << c.list << " - " << c.name;
        EXPECT_EQ(list, c.after) << c.list << " - " << c.name;
    }
}

// ---- through the mirror and the configuration --------------------------------------

TEST(DevicePasswords, LookupNeedsTheConnectionAndAQualifier)
{
    struct Case {
        const char* name;
        uint16_t connectionId;
        uint32_t address;
        bool byName;
        const char* expected;
    };
    // Connection 2 is named "Office" and connection 4 has an empty name. With byName set, address
    // 4 on connection 2 looks up "Office.4" and finds "second". Without it, connection 2's
    // qualifier is expected to match "SER1", giving "serialpw". Connection 3 is not in the mirror,
    // and connection 4's empty qualifier does not reach the ".3,nameless" pair.
    const Case cases[] = {
        {"named device", 2, 4, true, "second"},
        {"no pair for the address", 2, 5, true, ""},
        {"connection not in the mirror", 3, 4, true, ""},
        {"qualified by serial", 2, 3, false, "serialpw"},
        {"empty qualifier has nothing", 4, 3, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case keeps the byName switch, the mirror and the list from carrying
        // over between cases.
        DeviceUseWorld w;
        w.byName = c.byName;
        w.add(DeviceUseWorld::server(2, "Office"));
        w.add(DeviceUseWorld::server(4, ""));
        w.config.set(DevicePasswords::kKey, "Office.3,first,Office.4,second,SER1.3,serialpw,.3,nameless");
        EXPECT_EQ(w.passwords.presavedPasswordFor(c.address, c.connectionId), c.expected);
    }
}

TEST(DevicePasswords, ForgetAndPendingPasswords)
{
    DeviceUseWorld w;
    w.add(DeviceUseWorld::server(2, "Office"));
    w.config.set(DevicePasswords::kKey, "Office.3,a,Office.4,b");
    // Renders the mirror's pending passwords as "connection.address=password", in the mirror's
    // order, for direct comparison.
    auto pending = [&] {
        std::vector<std::string> out;
        for (const auto& p : w.mirror.pendingPasswords())
            out.push_back(std::to_string(p.connectionId) + "." + std::to_string(p.address) + "=" +
                          p.password.ToStdString());
        return out;
    };

    // A text sets or replaces the pending password; the list is not written.
    w.passwords.forget(3, 2, "one");
    w.passwords.forget(3, 2, "two");
    w.passwords.forget(9, 7, "elsewhere");
    EXPECT_EQ(pending(), (std::vector<std::string>{"2.3=two", "7.9=elsewhere"}));
    EXPECT_EQ(w.config.flushCount(), 0);

    // Forgetting a device drops its pending password and its first saved pair.
    w.passwords.forget(3, 2, "");
    EXPECT_EQ(pending(), (std::vector<std::string>{"7.9=elsewhere"}));
    EXPECT_EQ(w.config.get(DevicePasswords::kKey), "Office.4,b");
    // No saved pair: nothing written.
    const int writes = w.config.flushCount();
    // Address 5 has no pair under "Office", and connection 3 was never added, so neither call may
    // flush.
    w.passwords.forget(5, 2, "");
    w.passwords.forget(4, 3, "");
    EXPECT_EQ(w.config.flushCount(), writes);

    // Forget-all empties the key (it stays) and the pending list.
    w.passwords.forget(0, 0, "");
    EXPECT_TRUE(w.config.has(DevicePasswords::kKey));
    EXPECT_EQ(w.config.get(DevicePasswords::kKey), "");
    EXPECT_TRUE(pending().empty());
}

TEST(DevicePasswords, ASuccessfulBindSavesThePendingPasswordOnce)
{
    struct Step {
        const char* pending;  // set before the bind; "" for none
        const char* listAfter;
    };
    DeviceUseWorld w;
    w.add(DeviceUseWorld::server(2, "Office"), {DeviceUseWorld::device(2, 3)});
    w.config.set(DevicePasswords::kKey, "MyOffice.3,pw");
    // "MyOffice.3,pw" must not count as the pair "Office.3,pw", so the first bind appends that
    // pair. The second bind finds the pair already there and leaves the list. "new" is appended as
    // a second pair for the same name. With nothing pending, a bind writes nothing. After every
    // bind the pending list must be empty.
    const Step steps[] = {
        {"pw", "MyOffice.3,pw,Office.3,pw"},
        {"pw", "MyOffice.3,pw,Office.3,pw"},
        {"new", "MyOffice.3,pw,Office.3,pw,Office.3,new"},
        {"", "MyOffice.3,pw,Office.3,pw,Office.3,new"},
    };
    for (const Step& s : steps) {
        if (*s.pending != '\0')
            w.passwords.forget(3, 2, s.pending);
        w.passwords.savePendingAfterBind(3, 2);
        EXPECT_EQ(w.config.get(DevicePasswords::kKey), s.listAfter) << s.pending;
        EXPECT_TRUE(w.mirror.pendingPasswords().empty());
    }

    // A comma cannot be held by the list: not saved, said why, pending dropped.
    LogCapture log;
    w.passwords.forget(3, 2, "a,b");
    w.passwords.savePendingAfterBind(3, 2);
    EXPECT_EQ(w.config.get(DevicePasswords::kKey), "MyOffice.3,pw,Office.3,pw,Office.3,new");
    EXPECT_TRUE(w.mirror.pendingPasswords().empty());
    bool told = false;
    for (const std::string& line : log.texts())
        told = told || line.find("not saved") != std::string::npos;
    EXPECT_TRUE(told);

    // A device whose connection is gone keeps nothing.
    w.passwords.forget(3, 8, "lost");
    w.passwords.savePendingAfterBind(3, 8);
    EXPECT_EQ(w.config.get(DevicePasswords::kKey), "MyOffice.3,pw,Office.3,pw,Office.3,new");
    EXPECT_TRUE(w.mirror.pendingPasswords().empty());
}
