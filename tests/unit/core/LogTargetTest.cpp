/*
 * Tests the file and memory log targets while each is wxLog's active target. FileCustomLog writes
 * a "Log Started" line on opening, then each record as a timestamped line with a level tag, keeps
 * its file readable by the owner only, and names the reason when it cannot open a path, sending
 * records to stderr instead. reopenLog leaves the file with a fresh "Log Started" line, and when
 * the file still cannot be opened it posts a message-box event to the application. MemoryCustomLog
 * keeps a bounded list of the latest records; both targets escape line breaks within a record.
 */
#include "core/EventIds.h"
#include "core/FileCustomLog.h"
#include "core/MemoryCustomLog.h"
#include "core/MessageBoxEvent.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/filename.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Lines without their line feeds; a file that cannot be opened gives none.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Makes the target the active one for the scope of a test.
class ActiveTarget {
public:
    // SetActiveTarget returns the target it replaces, which the destructor restores; each guard is
    // declared after its target so it ends first.
    explicit ActiveTarget(wxLog* target) : previous(wxLog::SetActiveTarget(target)) {}
    ~ActiveTarget() { wxLog::SetActiveTarget(previous); }

private:
    wxLog* previous;
};

// The timestamp and its following space take 20 characters, which is why the tests compare
// substr(20): the level tag padded to six, a colon, then the text.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (INFO  :|WARN  :|ERROR :|FATAL :).*)");
}  // namespace

TEST(FileCustomLog, WritesLinesAndClearLogLeavesOnlyLogStarted)
{
    char tmpl[] = "/tmp/qzcl-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/client.log";
    {
        FileCustomLog log(path);
        ActiveTarget active(&log);
        wxLogWarning("disk %s", "full");
        // The doubled percent is formatted once into "100% sure"; the target must write the text
        // without formatting it again.
        wxLogMessage("100%% sure");

        std::vector<std::string> lines = readLines(path);
        // The opening "Log Started" line plus the two records; wxLogMessage records are tagged
        // INFO.
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& line : lines)
            EXPECT_TRUE(std::regex_match(line, kLine)) << line;
        EXPECT_EQ(lines[0].substr(20), "INFO  :Log Started");
        EXPECT_EQ(lines[1].substr(20), "WARN  :disk full");
        EXPECT_EQ(lines[2].substr(20), "INFO  :100% sure");

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Truncates the file, leaving only a new "Log Started" line.
        log.reopenLog();
        lines = readLines(path);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(20), "INFO  :Log Started");
    }
    wxFileName::Rmdir(tmpl, wxPATH_RMDIR_RECURSIVE);
}

// At start-up the reason is the starting user's to read: the target only
// keeps it. A "CLEAR LOG" that cannot open the file asks for a message box.
TEST(FileCustomLog, UnopenableFileTellsWhyInWordsAndRecordsGoToStderr)
{
    std::vector<wxString> texts;
    auto record = [&texts](wxThreadEvent& event) {
        texts.push_back(event.GetPayload<MessageBoxEvent>().text);
    };
    // The reason in parentheses is the system's error text for the failed open.
    const std::string told = "The log file /nonexistent-dir/client.log cannot be opened (No such file or directory)";
    wxTheApp->Bind(wxEVT_THREAD, record, ID_SHOW_MESSAGE);
    {
        FileCustomLog log("/nonexistent-dir/client.log");
        EXPECT_EQ(log.openFailure().ToStdString(), told);
        testing::internal::CaptureStderr();
        {
            ActiveTarget active(&log);
            wxLogError("goes to stderr");
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("ERROR :goes to stderr\n"), std::string::npos) << err;
        // Delivers anything already queued; opening at construction must not have posted a message
        // box.
        wxTheApp->ProcessPendingEvents();
        EXPECT_TRUE(texts.empty());

        // A second failed open posts exactly one message box with the same text.
        log.reopenLog();
        wxTheApp->ProcessPendingEvents();
    }
    // Unbound before the checks so the handler, which refers to texts, is not left on the
    // application.
    wxTheApp->Unbind(wxEVT_THREAD, record, ID_SHOW_MESSAGE);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].ToStdString(), told);
}

TEST(FileCustomLog, RefusedPathsAreNamed)
{
    char tmpl[] = "/tmp/qzcl-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // A dangling link: refused with the target's own wording rather than a system error.
    ASSERT_EQ(symlink("elsewhere.log", (dir + "/link.log").c_str()), 0);
    EXPECT_EQ(FileCustomLog(dir).openFailure().ToStdString(),
              "The log file " + dir + " cannot be opened (Is a directory)");
    EXPECT_EQ(FileCustomLog(dir + "/link.log").openFailure().ToStdString(),
              "The log file " + dir + "/link.log cannot be opened (it is a symbolic link)");
    FileCustomLog usable(dir + "/client.log");
    EXPECT_EQ(usable.openFailure(), "");
    wxFileName::Rmdir(tmpl, wxPATH_RMDIR_RECURSIVE);
}

// A record whose text holds line breaks is one line in the file, and one
// item in memory: the targets get the text only as one line.
TEST(CustomLog, EveryTargetTakesARecordAsOneLine)
{
    char tmpl[] = "/tmp/qzcl-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/client.log";
    const wxString hub = "evil\n2026-01-01 00:00:00 ERROR :forged\r";
    {
        FileCustomLog file(path);
        ActiveTarget active(&file);
        wxLogError("Error 'Name or service not known' getaddrinfo failed for %s:1", hub);
    }
    const std::vector<std::string> lines = readLines(path);
    ASSERT_EQ(lines.size(), 2u);
    // The line feed and carriage return appear as backslash-n and backslash-r, so the forged
    // record stays inside one line.
    EXPECT_EQ(lines[1].substr(20), "ERROR :Error 'Name or service not known' getaddrinfo failed for "
                                   "evil\\n2026-01-01 00:00:00 ERROR :forged\\r:1");
    wxFileName::Rmdir(tmpl, wxPATH_RMDIR_RECURSIVE);

    MemoryCustomLog memory(2);
    {
        ActiveTarget active(&memory);
        wxLogMessage("%s", hub);
    }
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory.snapshot().front().text, "evil\\n2026-01-01 00:00:00 ERROR :forged\\r");
    // Delivers the events the memory target posted, which have no handler here.
    wxTheApp->ProcessPendingEvents();
}

TEST(MemoryCustomLog, KeepsOnlyTheMostRecentRecords)
{
    MemoryCustomLog log(3);
    {
        ActiveTarget active(&log);
        for (int i = 0; i < 5; ++i)
            wxLogMessage("record %d", i);
    }
    auto items = log.snapshot();
    ASSERT_EQ(items.size(), 3u);
    // Capacity 3 and five records: records 0 and 1 are dropped, oldest first.
    EXPECT_EQ(items.front().text, "record 2");
    EXPECT_EQ(items.back().text, "record 4");
    log.reopenLog();
    EXPECT_EQ(log.size(), 0u);
    wxTheApp->ProcessPendingEvents();  // the added/cleared events have no handler
}
