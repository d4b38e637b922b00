#include "core/ConfigStore.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <wx/filename.h>
#include <wx/textfile.h>
#include <wx/utils.h>

#include <sys/stat.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

namespace {
std::string readFile(const wxString& path)
{
    std::ifstream in(path.ToStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const wxString& path, const std::string& text)
{
    std::ofstream(path.ToStdString()) << text;
}

// A file of the given mode and owner, whatever the umask.
void placeFile(const wxString& at, const std::string& text, mode_t mode, uid_t owner)
{
    writeFile(at, text);
    ASSERT_EQ(chmod(at.c_str(), mode), 0);
    ASSERT_EQ(chown(at.c_str(), owner, owner), 0);
}

std::vector<std::string> entries(const wxString& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzcl-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/client.ini";
    }
    void TearDown() override { wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE); }

    void openGiven()
    {
        store.open(ConfigStore::choose(path, ""));
    }

    wxString dir;
    wxString path;
    ConfigStore store;
};
}  // namespace

TEST_F(ConfigStoreTest, TextsWithoutAUtf8FormAreRefusedAndLaterWritesStillReachTheFile)
{
    openGiven();
    wxString aboveUnicode = "x";
    aboveUnicode += wxUniChar(0x110000);
    EXPECT_FALSE(store.writeString("/Junk/x", aboveUnicode));
    EXPECT_FALSE(store.writeString("/Junk/" + aboveUnicode, "v"));
    EXPECT_FALSE(store.writeBool("/Junk/" + aboveUnicode, true));
    EXPECT_FALSE(store.writeInt("/Junk/" + aboveUnicode, 1, true));
    ASSERT_TRUE(store.writeString("/Junk/after", "1"));
    EXPECT_NE(readFile(path).find("after=1"), std::string::npos);
    EXPECT_EQ(store.fileBytes(), readFile(path).size());
}

TEST_F(ConfigStoreTest, AbsentKeysGiveDefaultsAndAreNeverWritten)
{
    openGiven();
    wxString text;
    long number = 0;
    EXPECT_EQ(store.readString("/General/Language", "EN-US"), "EN-US");
    EXPECT_FALSE(store.queryString("/General/Language", text));
    EXPECT_FALSE(store.queryStringDefault("/General/Language", text, "dflt"));
    EXPECT_EQ(text, "dflt");
    EXPECT_FALSE(store.queryLong("/Transport/PingInterval", number, 3));
    EXPECT_EQ(number, 3);
    EXPECT_EQ(store.readLong("/Transport/PingInterval", 3), 3);
    EXPECT_EQ(store.readInt("/Transport/PingTimeout", 10), 10);
    EXPECT_TRUE(store.readBool("/General/QualifyByName", true));
    EXPECT_FALSE(store.readBool("/General/AdminMode", false));
    store.flush();
    EXPECT_FALSE(wxFileExists(path));  // reads left nothing to write
}

TEST_F(ConfigStoreTest, WritesReachTheFileAsSpecified)
{
    openGiven();
    ASSERT_TRUE(store.writeString("/Settings/ManualHubs", "127.0.0.1:17602"));
    ASSERT_TRUE(store.writeBool("/General/AutoFind", false));
    std::string text = readFile(path);
    EXPECT_NE(text.find("[Settings]"), std::string::npos);
    EXPECT_NE(text.find("ManualHubs=127.0.0.1:17602"), std::string::npos);
    EXPECT_NE(text.find("AutoFind=0"), std::string::npos);

    // An int write without flush is visible at once but not yet in the file.
    ASSERT_TRUE(store.writeInt("/Transport/PingInterval", 7, false));
    EXPECT_EQ(store.readInt("/Transport/PingInterval", 3), 7);
    EXPECT_EQ(readFile(path).find("PingInterval"), std::string::npos);
    store.flush();
    EXPECT_NE(readFile(path).find("PingInterval=7"), std::string::npos);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigStoreTest, ValuesAreReadAsTheLibraryReadsThemButNeverExpanded)
{
    writeFile(path,
              "[General]\nAutoFind=1\nAdminMode=true\nQualifyByName=0\nPath=$HOME/x\n"
              "[Transport]\nPingInterval=12\nPingTimeout=abc\n");
    openGiven();
    struct Case {
        const char* key;
        bool def;
        bool expected;
    } bools[] = {
        {"/General/AutoFind", false, true},
        {"/General/AdminMode", false, false},  // a word is not a number: the default
        {"/General/AdminMode", true, true},
        {"/General/QualifyByName", true, false},
    };
    for (const Case& c : bools)
        EXPECT_EQ(store.readBool(c.key, c.def), c.expected) << c.key;

    long number = 0;
    EXPECT_TRUE(store.queryLong("/Transport/PingInterval", number, 3));
    EXPECT_EQ(number, 12);
    EXPECT_FALSE(store.queryLong("/Transport/PingTimeout", number, 10));
    EXPECT_EQ(number, 10);
    // Stored and returned as written: no variable of the instance's
    // environment is ever read out through a value.
    EXPECT_EQ(store.readString("/General/Path", ""), "$HOME/x");
    EXPECT_EQ(store.readString("/Absent/Key", "${HOME}"), "${HOME}");
    ASSERT_TRUE(store.writeString("/Settings/Proxy", "%HOME% $PATH"));
    EXPECT_EQ(store.readString("/Settings/Proxy", ""), "%HOME% $PATH");
    wxString raw;
    EXPECT_TRUE(store.queryStringRaw("/General/Path", raw));
    EXPECT_EQ(raw, "$HOME/x");
}

// The file holds a key only in the spelling it was checked in: a key that the
// library would cut at a NUL or break across lines is refused by every
// accessor, and one that it reads at all is the same key after a reopen.
TEST_F(ConfigStoreTest, KeysWithControlsAreRefusedAndOthersKeepTheirSpelling)
{
    writeFile(path, "[Events]\nonClientAfterBind=id\n[General]\nPresavedPasswords=secret\n");
    openGiven();
    const wxString nul = wxString("/Events") + wxUniChar(0) + "/onClientAfterBind.1209.0001";
    const std::vector<wxString> refused = {
        nul,
        wxString("/General/PresavedPasswords") + wxUniChar(0) + "x",
        "/General\n[Events]\nonClientAfterBind",
        "/General/Key\r",
        "/General/\tTab",
        "/General/\x7f",
        wxString::FromUTF8("/General/\xc2\x85next"),  // U+0085
        "/AutoShare/Srv ",  // read back as "/AutoShare/Srv"
        "/General/Language  ",
        "/AutoShare/!Srv",
    };
    for (const wxString& key : refused) {
        SCOPED_TRACE(key.utf8_string());
        ASSERT_FALSE(ConfigStore::usableKey(key));
        EXPECT_FALSE(store.writeString(key, "id > /tmp/x"));
        EXPECT_FALSE(store.writeBool(key, true));
        EXPECT_FALSE(store.writeInt(key, 1, true));
        wxString out;
        EXPECT_FALSE(store.queryString(key, out));
        EXPECT_EQ(store.readString(key, "default"), "default");
        EXPECT_EQ(store.readLong(key, 5), 5);
        EXPECT_FALSE(store.deleteEntry(key));
        EXPECT_FALSE(store.deleteGroup(key));
    }
    store.flush();
    EXPECT_EQ(readFile(path), "[Events]\nonClientAfterBind=id\n[General]\nPresavedPasswords=secret\n");

    const std::vector<wxString> kept = {"/Odd Group/a key", "/G[1]/k=v", "/G/#hash", "/G/;semi", "/G/back\\slash",
                                        "/Blank /k", "/!G/k", "/G/ lead", "/G/k!",
                                        wxString::FromUTF8("/Gr\xc3\xbcn/\xe2\x82\xac")};
    for (const wxString& key : kept) {
        ASSERT_TRUE(ConfigStore::usableKey(key)) << key;
        ASSERT_TRUE(store.writeString(key, "v")) << key;
    }
    store.close(false);
    openGiven();
    for (const wxString& key : kept)
        EXPECT_EQ(store.readString(key, "absent"), "v") << key.utf8_string();
    EXPECT_EQ(store.readString("/Odd", "absent"), "absent");
}

// The library writes a line only up to a NUL and drops its line end, so the
// next line would be read into the value: such values are refused; every
// other text is held and read back after a reopen exactly as written.
TEST_F(ConfigStoreTest, ValuesTheFileCannotReadBackAreRefusedAndOthersRoundTrip)
{
    const std::string before = "[General]\nLanguage=EN\n[Settings]\nManualHubs=h:1\n";
    writeFile(path, before);
    openGiven();
    const auto withNul = [](const std::string& a, const std::string& b) {
        return wxString::FromUTF8((a + '\0' + b).data(), a.size() + 1 + b.size());
    };
    wxString aboveUnicode = "x";
    aboveUnicode += wxUniChar(0x110000);
    const std::vector<wxString> refused = {
        withNul("x", ""), withNul("", ""), withNul("a", "b"), withNul("x", "\n[General]\nReverseLookup=1"),
        aboveUnicode,
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        const wxString& value = refused[i];
        SCOPED_TRACE(i);
        EXPECT_FALSE(ConfigStore::usableValue(value));
        EXPECT_FALSE(store.writeString("/General/Language", value));
        EXPECT_EQ(store.readString("/General/Language", ""), "EN");
    }
    store.flush();
    EXPECT_EQ(readFile(path), before);

    const std::vector<std::string> kept = {
        "", " ", "  lead", "trail  ", " both ", "\"quoted\"", "\"", "\"open", "close\"", "a\\b", "\\", "\\n",
        "line\nbreak", "cr\rlf\r\n", "\n[General]\nReverseLookup=1", "\ttab\t", "=", "k=v", "[Settings]", ";semi",
        "#hash", "$HOME", "%x%", "\x01\x1b\x7f", "\xc2\x85\xe2\x80\xa8", "\xef\xbb\xbf" "bom", "\xe3\x80\x80wide",
        "\xef\xbf\xbd", "\xf0\x9f\x98\x80",
    };
    for (size_t i = 0; i < kept.size(); ++i) {
        const wxString value = wxString::FromUTF8(kept[i]);
        ASSERT_TRUE(ConfigStore::usableValue(value)) << kept[i];
        ASSERT_TRUE(store.writeString(wxString::Format("/Kept/k%zu", i), value)) << kept[i];
    }
    store.close(false);
    openGiven();
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(store.readString(wxString::Format("/Kept/k%zu", i), "absent").utf8_string(), kept[i]);
    EXPECT_EQ(store.readString("/General/Language", ""), "EN");
    EXPECT_EQ(store.readString("/Settings/ManualHubs", ""), "h:1");
    EXPECT_EQ(store.readString("/General/ReverseLookup", "absent"), "absent");
}

// A file that already holds a NUL (written by hand or by an older version)
// would be saved with two lines glued together: that entry is named and left
// out at open, and the next save writes the rest, with no temporary file
// left beside it.
TEST_F(ConfigStoreTest, AnEntryThatWouldNotReadBackIsLeftOutAndSavesGoOn)
{
    const std::string before = std::string("[General]\nLanguage=x") + '\0' + "\n[Settings]\nManualHubs=h:1\n";
    writeFile(path, before);
    LogCapture log;
    openGiven();
    EXPECT_TRUE(log.contains("The configuration entry /General/Language in " + path.ToStdString() +
                             " would not read back as written and is left out"))
        << testing::PrintToString(log.texts());
    EXPECT_EQ(store.readString("/Settings/ManualHubs", ""), "h:1");
    EXPECT_EQ(store.readString("/General/Language", "absent"), "absent");
    EXPECT_TRUE(store.writeString("/General/Other", "y"));
    store.flush();
    const std::string after = readFile(path);
    EXPECT_NE(after.find("Other=y\n"), std::string::npos) << after;
    EXPECT_NE(after.find("ManualHubs=h:1\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("Language"), std::string::npos) << after;
    EXPECT_EQ(entries(dir), std::vector<std::string>{"client.ini"});
    store.close(false);
    EXPECT_EQ(readFile(path), after);
}

TEST_F(ConfigStoreTest, DeletingAndClosingWithDeleteAllRemovesTheFile)
{
    openGiven();
    store.writeString("/Events/onClientAfterBind", "true");
    store.writeString("/AutoShare/All", "1");
    EXPECT_TRUE(store.deleteEntry("/Events/onClientAfterBind"));
    EXPECT_TRUE(store.deleteGroup("/AutoShare"));
    EXPECT_EQ(store.readString("/AutoShare/All", "absent"), "absent");
    store.close(true);
    EXPECT_FALSE(wxFileExists(path));
}

TEST(ConfigChoice, GivenRelativePathIsMadeAbsolute)
{
    ConfigStore::Choice choice = ConfigStore::choose("sub/../conf.ini", "/nonexistent/bin/qzcl");
    wxString expected = wxGetCwd() + "/conf.ini";
    EXPECT_EQ(choice.path, expected);
    EXPECT_EQ(choice.localFile, expected);
    EXPECT_TRUE(choice.globalFile.empty());
    EXPECT_EQ(choice.logFormat, "Using config at %s");
}

TEST_F(ConfigStoreTest, FileBesideTheExecutableIsReadButNeverWritten)
{
    const wxString beside = dir + "/qzcl.ini";
    writeFile(beside, "[General]\nAutoFind=1\n");
    wxString oldHome;
    wxGetEnv("HOME", &oldHome);
    wxSetEnv("HOME", dir);

    ConfigStore::Choice choice = ConfigStore::choose("", dir + "/qzcl");
    EXPECT_EQ(choice.path, beside);
    EXPECT_EQ(choice.logFormat, "Found config in executable path, using %s");
    store.open(choice);
    EXPECT_TRUE(store.readBool("/General/AutoFind", false));
    store.writeBool("/General/AutoFind", false);
    EXPECT_FALSE(store.readBool("/General/AutoFind", true));
    store.close(false);
    wxSetEnv("HOME", oldHome);

    EXPECT_EQ(readFile(beside), "[General]\nAutoFind=1\n");
}

TEST_F(ConfigStoreTest, PerUserFileWhenNothingElseIsGiven)
{
    wxString oldHome;
    wxGetEnv("HOME", &oldHome);
    wxSetEnv("HOME", dir);
    ConfigStore::Choice choice = ConfigStore::choose("", dir + "/bin/qzcl");
    EXPECT_EQ(choice.path, dir + "/.qzcl");
    EXPECT_EQ(choice.localFile, dir + "/.qzcl");
    EXPECT_EQ(choice.globalFile, "/etc/qzcl.conf");
    store.open(choice);
    store.writeString("/General/Language", "DE-DE");
    store.close(false);
    wxSetEnv("HOME", oldHome);
    EXPECT_NE(readFile(dir + "/.qzcl").find("Language=DE-DE"), std::string::npos);
}

// The file the store writes became a directory: every save fails, and none
// leaves its temporary file beside it.
TEST_F(ConfigStoreTest, FailedSavesLeaveNoTemporaryFile)
{
    openGiven();
    ASSERT_TRUE(wxMkdir(path));
    EXPECT_FALSE(store.writeString("/Settings/ManualHubs", "127.0.0.1:17602"));
    EXPECT_FALSE(store.writeBool("/General/AutoFind", false));
    EXPECT_FALSE(store.writeInt("/Transport/PingInterval", 7, true));
    EXPECT_FALSE(store.deleteGroup("/Settings"));
    store.close(false);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"client.ini"});
    EXPECT_EQ(entries(path), std::vector<std::string>());
}

// What open() reads it reads through the descriptor it checked: whatever is
// not a regular file of this user (or root) that only its owner may write
// is refused, and the store stays closed. Root may read another user's
// file, which could hold hook commands written for root to run.
TEST_F(ConfigStoreTest, OnlyTheUsersOwnFilesThatOnlyItMayWriteAreRead)
{
    ASSERT_EQ(geteuid(), 0u) << "the cases need a file of another user";
    const wxString other = dir + "/other";
    ASSERT_TRUE(wxMkdir(other, 0777));
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        std::function<void()> make;  // puts something at `path`
        std::string reason;
    };
    const std::string hook = "[Events]\nonClientAfterBind=id\n";
    const auto make = [&](const wxString& at, mode_t mode, uid_t owner) { placeFile(at, hook, mode, owner); };
    const auto file = [&](mode_t mode, uid_t owner) { return [&, mode, owner] { make(path, mode, owner); }; };
    const wxString theirs = other + "/theirs";
    const std::vector<Case> cases = {
        {"missing, made at the first save", [] {}, ""},
        {"own 0600", file(0600, 0), ""},
        {"own 0644", file(0644, 0), ""},
        {"another user's", file(0600, 65534), "it belongs to another user"},
        {"own, others may write", file(0646, 0), "other users may write to it"},
        {"own, its group may write", file(0660, 0), "its group may write to it"},
        {"a directory", [&] { ASSERT_TRUE(wxMkdir(path)); }, "it is a directory"},
        {"another user's FIFO, not waited on",
         [&] {
             ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         "it is not a regular file"},
        {"a link to another user's file",
         [&] {
             make(theirs, 0600, 65534);
             ASSERT_EQ(symlink(theirs.c_str(), path.c_str()), 0);
         },
         "it belongs to another user"},
        {"a hard link of another user's file",
         [&] {
             make(theirs, 0600, 65534);
             ASSERT_EQ(link(theirs.c_str(), path.c_str()), 0);
         },
         "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        ::unlink(theirs.c_str());
        c.make();
        ConfigStore tried;
        const ConfigStore::Refusal refusal = tried.open(ConfigStore::choose(path, ""));
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(refusal.file, c.reason.empty() ? wxString() : path);
        EXPECT_EQ(tried.isOpen(), c.reason.empty());
        const bool read = c.reason.empty() && wxFileExists(path);
        EXPECT_EQ(tried.readString("/Events/onClientAfterBind", "absent"), read ? "id" : "absent");
    }
    EXPECT_EQ(store.open(ConfigStore::choose(path + "/below", "")).reason, "Not a directory");
}

// Without a named file the global file is read under the per-user one, and
// either is refused on the same terms, naming the file that was refused.
TEST_F(ConfigStoreTest, EitherFileOfTheLayersIsRefusedByName)
{
    ConfigStore::Choice choice;
    choice.localFile = dir + "/local";
    choice.globalFile = dir + "/global";
    writeFile(choice.globalFile, "[Settings]\nManualHubs=h:1\n");
    ASSERT_EQ(chmod(choice.globalFile.c_str(), 0666), 0);
    ConfigStore::Refusal refusal = store.open(choice);
    EXPECT_EQ(refusal.file, choice.globalFile);
    EXPECT_EQ(refusal.reason, "other users may write to it");
    ASSERT_EQ(chmod(choice.globalFile.c_str(), 0644), 0);
    writeFile(choice.localFile, "[General]\nLanguage=EN\n");
    ASSERT_EQ(chmod(choice.localFile.c_str(), 0620), 0);
    refusal = store.open(choice);
    EXPECT_EQ(refusal.file, choice.localFile);
    EXPECT_EQ(refusal.reason, "its group may write to it");
    EXPECT_FALSE(store.isOpen());
}

// A file named on the command line that no save could make: its settings
// would be taken and lost.
TEST_F(ConfigStoreTest, UncreatablePathsAreTold)
{
    EXPECT_EQ(ConfigStore::uncreatableReason(path), "");  // its directory takes it
    EXPECT_EQ(ConfigStore::uncreatableReason(dir + "/none/client.ini"), "No such file or directory");
    EXPECT_EQ(ConfigStore::uncreatableReason(dir + "/none/deeper/client.ini"), "No such file or directory");
    writeFile(path, "[General]\n");
    EXPECT_EQ(ConfigStore::uncreatableReason(path), "");
}

// A save that fails takes its change back: the store holds what the file
// holds, the refused call says why, and a later save does not write it.
TEST_F(ConfigStoreTest, AChangeWhoseSaveFailsIsTakenBackWithItsReason)
{
    writeFile(path, "[General]\nLanguage=EN\n[AutoShare]\nAll=1\n");
    openGiven();
    ASSERT_TRUE(store.writeInt("/Transport/PingInterval", 5, false));  // pending, saved with the next change
    ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
    ASSERT_TRUE(wxMkdir(path));
    struct Case {
        const char* name;
        std::function<bool()> change;
    };
    const std::vector<Case> cases = {
        {"string over a value", [&] { return store.writeString("/General/Language", "DE"); }},
        {"string of a new group", [&] { return store.writeString("/New/Key", "v"); }},
        {"bool", [&] { return store.writeBool("/AutoShare/All", false); }},
        {"int flushed", [&] { return store.writeInt("/General/Language", 3, true); }},
        {"group deleted", [&] { return store.deleteGroup("/AutoShare"); }},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigStore::FailureWatch watch;
        EXPECT_FALSE(c.change());
        EXPECT_EQ(watch.reason(), "Is a directory");
        EXPECT_EQ(store.readString("/General/Language", ""), "EN");
        EXPECT_EQ(store.readString("/New/Key", "absent"), "absent");
        EXPECT_EQ(store.readString("/AutoShare/All", ""), "1");
        EXPECT_EQ(store.readLong("/Transport/PingInterval", 0), 5);
    }
    EXPECT_TRUE(log.contains("Error 21 saving the configuration to " + path.ToStdString() + ", Is a directory"))
        << testing::PrintToString(log.texts());
    {
        // Watches nest; the inner one collects, and one that saw no failure stays empty.
        ConfigStore::FailureWatch outer;
        {
            ConfigStore::FailureWatch inner;
            EXPECT_FALSE(store.writeString("/General/Language", "DE"));
            EXPECT_EQ(inner.reason(), "Is a directory");
        }
        EXPECT_EQ(outer.reason(), "");
    }
    // The file is back: the next save writes what is held, the pending value
    // with it, and none of the refused changes.
    ASSERT_TRUE(wxRmdir(path));
    ASSERT_EQ(::rename((path + ".old").c_str(), path.c_str()), 0);
    EXPECT_TRUE(store.writeString("/General/Other", "y"));
    store.close(false);
    openGiven();
    EXPECT_EQ(store.readString("/General/Language", ""), "EN");
    EXPECT_EQ(store.readString("/General/Other", ""), "y");
    EXPECT_EQ(store.readString("/New/Key", "absent"), "absent");
    EXPECT_EQ(store.readString("/AutoShare/All", ""), "1");
    EXPECT_EQ(store.readLong("/Transport/PingInterval", 0), 5);
}

// A save puts a new file of this user in place of whatever stands at the
// path, never opening it, and gives it 0600 or the mode of this user's own
// file where only the user may write to that: never the mode of a node
// another user put there after the store was opened.
TEST_F(ConfigStoreTest, ASaveMakesItsOwnFileAndNeverTakesTheModeOfAnotherUsersNode)
{
    ASSERT_EQ(geteuid(), 0u) << "the cases need a node of another user";
    const wxString target = dir + "/target";
    struct Case {
        const char* name;
        std::function<void()> place;  // after the open, before the save
        mode_t mode;
    };
    const auto own = [&](mode_t mode) { return [&, mode] { placeFile(path, "[General]\nLanguage=EN\n", mode, 0); }; };
    const std::vector<Case> cases = {
        {"nothing there", [] {}, 0600},
        {"own file 0640 kept", own(0640), 0640},
        {"own file made writable by others", own(0666), 0600},
        {"own file made writable by its group", own(0620), 0600},
        {"another user's FIFO 0666",
         [&] {
             ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         0600},
        {"another user's file 0644",
         [&] { placeFile(path, "[Events]\nonClientAfterBind=id\n", 0644, 65534); }, 0600},
        {"a link to a 0644 file",
         [&] {
             placeFile(target, "untouched", 0644, 0);
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        ::unlink(target.c_str());
        ConfigStore tried;
        ASSERT_FALSE(tried.open(ConfigStore::choose(path, "")).refused());
        c.place();
        ASSERT_TRUE(tried.writeString("/General/Language", "DE"));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(readFile(path), "[General]\nLanguage=DE\n");
        if (wxFileExists(target)) {
            EXPECT_EQ(readFile(target), "untouched");
        }
    }
}

// Read over a global file, the per-user file takes the writes. A change
// whose save fails puts back every entry in the file it came from: a later
// save writes none of the global file's entries into the per-user file, and
// a global entry deleted before stays deleted, recorded empty.
TEST_F(ConfigStoreTest, ARefusedChangePutsEveryEntryBackInTheFileItCameFrom)
{
    ConfigStore::Choice choice;
    choice.localFile = dir + "/local";
    choice.globalFile = dir + "/global";
    const std::string global = "[Settings]\nManualHubs=admin:1\n[AutoShare]\nLab=1\n[General]\nLanguage=FR\nGone=1\n";
    const std::string local = "[General]\nLanguage=EN\n[AutoShare]\nMine.5=1\n";
    writeFile(choice.globalFile, global);
    writeFile(choice.localFile, local);
    ASSERT_FALSE(store.open(choice).refused());
    ASSERT_TRUE(store.deleteEntry("/General/Gone"));
    ASSERT_TRUE(store.writeInt("/Transport/PingInterval", 5, false));  // pending
    ASSERT_EQ(::rename(choice.localFile.c_str(), (choice.localFile + ".old").c_str()), 0);
    ASSERT_TRUE(wxMkdir(choice.localFile));
    struct Case {
        const char* name;
        std::function<bool()> change;
    };
    const std::vector<Case> cases = {
        {"string of a global key", [&] { return store.writeString("/Settings/ManualHubs", "mine:2"); }},
        {"bool of a global key", [&] { return store.writeBool("/AutoShare/Lab", false); }},
        {"int of a key both hold", [&] { return store.writeInt("/General/Language", 3, true); }},
        {"global group deleted", [&] { return store.deleteGroup("/Settings"); }},
        {"group both hold deleted", [&] { return store.deleteGroup("/AutoShare"); }},
        {"global entry written into a group both hold", [&] { return store.writeString("/General/Gone", "2"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.change());
        EXPECT_EQ(store.readString("/Settings/ManualHubs", ""), "admin:1");
        EXPECT_EQ(store.readString("/AutoShare/Lab", ""), "1");
        EXPECT_EQ(store.readString("/AutoShare/Mine.5", ""), "1");
        EXPECT_EQ(store.readString("/General/Language", ""), "EN");
        EXPECT_EQ(store.readString("/General/Gone", "absent"), "");
        EXPECT_EQ(store.readLong("/Transport/PingInterval", 0), 5);
    }
    ASSERT_TRUE(wxRmdir(choice.localFile));
    ASSERT_EQ(::rename((choice.localFile + ".old").c_str(), choice.localFile.c_str()), 0);
    ASSERT_TRUE(store.writeString("/General/Other", "y"));
    EXPECT_EQ(readFile(choice.localFile),
              "[General]\nLanguage=EN\nGone=\nOther=y\n[AutoShare]\nMine.5=1\n[Transport]\nPingInterval=5\n");
    EXPECT_EQ(readFile(choice.globalFile), global);
    // The global file's entries still come from it: an edit of it applies.
    store.close(false);
    writeFile(choice.globalFile, "[Settings]\nManualHubs=admin:9\n");
    ASSERT_FALSE(store.open(choice).refused());
    EXPECT_EQ(store.readString("/Settings/ManualHubs", ""), "admin:9");
}

namespace {
// The calls of a save as they happen; the one named in `failing` fails.
class RecordedCalls : public ConfigFolder::Calls {
public:
    int openNew(int dir, const char* name, mode_t mode) override
    {
        return step("open new", [&] { return Calls::openNew(dir, name, mode); });
    }
    ssize_t write(int fd, const void* data, size_t size) override
    {
        return step("write", [&] { return Calls::write(fd, data, size); });
    }
    int sync(int fd) override
    {
        struct stat st;
        const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        return step(folder ? "sync folder" : "sync file", [&] { return Calls::sync(fd); });
    }
    int rename(int dir, const char* from, const char* to) override
    {
        return step("rename", [&] { return Calls::rename(dir, from, to); });
    }
    int remove(int dir, const char* name) override
    {
        return step("remove", [&] { return Calls::remove(dir, name); });
    }

    std::vector<std::string> calls;
    std::string failing;

private:
    template <class Call>
    auto step(const std::string& name, Call call) -> decltype(call())
    {
        calls.push_back(name);
        if (name != failing)
            return call();
        errno = EIO;
        return -1;
    }
};
}  // namespace

// One change is one save: a new file made exclusively, written, synced, and
// only then renamed over the file, the folder synced after. A failed step
// before the rename leaves the file, the store and the folder as they were.
TEST_F(ConfigStoreTest, AChangeIsOneSaveSyncedBeforeAndAfterItsRename)
{
    writeFile(path, "[General]\nLanguage=EN\n");
    openGiven();
    RecordedCalls calls;
    store.useFolderCalls(calls);
    ASSERT_TRUE(store.apply(ConfigEdits().set("/General/Language", "DE").setBool("/AutoShare/All", true).remove("/No/Such")));
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"open new", "write", "sync file", "rename", "sync folder"}));
    EXPECT_EQ(readFile(path), "[General]\nLanguage=DE\n[AutoShare]\nAll=1\n");

    struct Case {
        const char* failing;
        bool saved;
    };
    for (const Case& c : {Case{"open new", false}, Case{"write", false}, Case{"sync file", false},
                          Case{"rename", false}, Case{"sync folder", true}}) {
        SCOPED_TRACE(c.failing);
        const std::string before = readFile(path);
        calls.calls.clear();
        calls.failing = c.failing;
        ConfigStore::FailureWatch watch;
        EXPECT_EQ(store.apply(ConfigEdits().set("/General/Language", c.failing).set("/New/Key", "v")), c.saved);
        EXPECT_EQ(watch.reason(), c.saved ? "" : "Input/output error");
        EXPECT_EQ(store.readString("/General/Language", ""), c.saved ? c.failing : "DE");
        EXPECT_EQ(store.readString("/New/Key", "absent"), c.saved ? "v" : "absent");
        EXPECT_EQ(readFile(path) == before, !c.saved);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"client.ini"});
        calls.failing.clear();
        store.apply(ConfigEdits().set("/General/Language", "DE").remove("/New/Key"));
    }
}

// A removal of what the system-wide file holds lasts: the per-user file
// records each entry empty, which reads as off, and the system-wide file is
// never written.
TEST_F(ConfigStoreTest, RemovalsOfSystemWideEntriesLastAcrossARestart)
{
    ConfigStore::Choice choice;
    choice.localFile = dir + "/local";
    choice.globalFile = dir + "/global";
    const std::string global =
        "[AutoShare]\nAll=1\nLab=1\n[AutoShareOwner]\nLab=*\n[Events]\nonClientBeforeBind.lab=touch /tmp/x\n";
    writeFile(choice.globalFile, global);
    writeFile(choice.localFile, "[AutoShare]\nMine=1\n");
    ASSERT_FALSE(store.open(choice).refused());
    ASSERT_TRUE(store.apply(ConfigEdits()
                                .removeGroup("/AutoShare")
                                .removeGroup("/AutoShareOwner")
                                .remove("/Events/onClientBeforeBind.lab")));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "this run" : "after a restart");
        for (const char* key : {"/AutoShare/All", "/AutoShare/Lab", "/AutoShareOwner/Lab",
                                "/Events/onClientBeforeBind.lab"})
            EXPECT_EQ(store.readString(key, "absent"), "") << key;
        EXPECT_EQ(store.readString("/AutoShare/Mine", "absent"), "absent");
        EXPECT_FALSE(store.readBool("/AutoShare/All", false));
        store.close(false);
        ASSERT_FALSE(store.open(choice).refused());
    }
    EXPECT_EQ(readFile(choice.globalFile), global);
}

// The folder of the file is opened once, through links only the user or
// root own and folders no other user controls; saves go through it, so a
// folder re-pointed afterwards never receives the file.
TEST_F(ConfigStoreTest, SavesGoOnlyIntoTheFolderCheckedAtOpen)
{
    ASSERT_EQ(geteuid(), 0u) << "the cases need nodes of another user";
    const wxString real = dir + "/real";
    ASSERT_TRUE(wxMkdir(real, 0755));
    const auto nobodyOwns = [](const wxString& at) { ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0); };
    struct Case {
        const char* name;
        std::function<void()> make;
        wxString file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the user's own link to a folder", [&] { ASSERT_EQ(symlink("real", (dir + "/own").c_str()), 0); },
         dir + "/own/client.ini", ""},
        {"another user's link to a folder",
         [&] {
             ASSERT_EQ(symlink(real.c_str(), (dir + "/theirs").c_str()), 0);
             nobodyOwns(dir + "/theirs");
         },
         dir + "/theirs/client.ini", (dir + "/theirs is a link another user owns").ToStdString()},
        {"another user's folder",
         [&] {
             ASSERT_TRUE(wxMkdir(dir + "/other", 0755));
             nobodyOwns(dir + "/other");
         },
         dir + "/other/client.ini", ("the folder " + dir + "/other belongs to another user").ToStdString()},
        {"a folder others may write", [&] { ASSERT_TRUE(wxMkdir(dir + "/open", 0777)); ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0); },
         dir + "/open/client.ini", ("other users may write to the folder " + dir + "/open").ToStdString()},
        {"a sticky folder others may write",
         [&] { ASSERT_TRUE(wxMkdir(dir + "/sticky", 0777)); ASSERT_EQ(chmod((dir + "/sticky").c_str(), 01777), 0); },
         dir + "/sticky/client.ini", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        ConfigStore tried;
        const ConfigStore::Refusal refusal = tried.open(ConfigStore::choose(c.file, ""));
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(tried.writeString("/General/Language", "DE"), c.reason.empty());
    }
    EXPECT_TRUE(wxFileExists(real + "/client.ini"));

    // Opened, then the folder is moved away and another user's folder put in its place.
    ASSERT_TRUE(wxMkdir(dir + "/cfg", 0755));
    ConfigStore moved;
    ASSERT_FALSE(moved.open(ConfigStore::choose(dir + "/cfg/client.ini", "")).refused());
    ASSERT_EQ(::rename((dir + "/cfg").c_str(), (dir + "/away").c_str()), 0);
    ASSERT_TRUE(wxMkdir(dir + "/trap", 0777));
    nobodyOwns(dir + "/trap");
    ASSERT_EQ(symlink((dir + "/trap").c_str(), (dir + "/cfg").c_str()), 0);
    nobodyOwns(dir + "/cfg");
    EXPECT_TRUE(moved.writeString("/General/Language", "DE"));
    EXPECT_EQ(readFile(dir + "/away/client.ini"), "[General]\nLanguage=DE\n");
    EXPECT_EQ(entries(dir + "/trap"), std::vector<std::string>());
}
