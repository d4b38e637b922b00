/*
 * Checks how the platform is detected and how log text is shaped. platformIsAndroid decides from a
 * kernel version string or a data-directory flag, and initPlatformPaths fills the global
 * platformPaths. formatFileLogLine, oneLineLogText and assertHandler decide what reaches the log
 * file or stderr, and every message text is checked to pass through as data, never as a format
 * string.
 */
#include "core/FileLogFormat.h"
#include "core/PlatformPaths.h"

#include <gtest/gtest.h>

#include <vector>

TEST(PlatformPaths, AndroidFromKernelVersionOrDataDirectory)
{
    // dataData feeds the second argument of platformIsAndroid: the cases show it alone gives true,
    // and the word android matches in any letter case.
    struct Case {
        const char* version;
        bool dataData;
        bool android;
    } cases[] = {
        {"#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", false, false},
        {"#1 SMP PREEMPT android14-6.1", false, true},
        {"#1 SMP AnDrOiD", false, true},
        {"#1 SMP Debian", true, true},
        {"", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platformIsAndroid(c.version, c.dataData), c.android) << c.version;
}

TEST(PlatformPaths, DefaultsOnThisMachine)
{
    initPlatformPaths();
    // These values hold only on a non-Android host, where the pipes sit under /tmp.
    EXPECT_EQ(platformPaths.isAndroid, 0);
    EXPECT_STREQ(platformPaths.requestPipePath, "/tmp/qzclient");
    EXPECT_STREQ(platformPaths.responsePipePath, "/tmp/qzclient_response");
}

TEST(FileLog, LineFormatAndLevelTags)
{
    const wxDateTime when(7, wxDateTime::Mar, 2026, 9, 5, 4);
    // Each level maps to a five-wide tag, so WARN and INFO carry a trailing space, and Message,
    // Info and Debug all give INFO.
    struct Case {
        wxLogLevel level;
        const char* line;
    } cases[] = {
        {wxLOG_FatalError, "2026-03-07 09:05:04 FATAL :text"},
        {wxLOG_Error, "2026-03-07 09:05:04 ERROR :text"},
        {wxLOG_Warning, "2026-03-07 09:05:04 WARN  :text"},
        {wxLOG_Message, "2026-03-07 09:05:04 INFO  :text"},
        {wxLOG_Info, "2026-03-07 09:05:04 INFO  :text"},
        {wxLOG_Debug, "2026-03-07 09:05:04 INFO  :text"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatFileLogLine(c.level, "text", when), c.line);
    // The %s and %d stay as written, because the text is never used as a format.
    EXPECT_EQ(formatFileLogLine(wxLOG_Message, "100%s done %d", when), "2026-03-07 09:05:04 INFO  :100%s done %d");
}

// Whatever a record holds, it is one line of the log; readable text, in any
// script, stays as it is.
TEST(FileLog, OneLineLogTextEscapesControlsAndKeepsText)
{
    struct Case {
        wxString text;
        wxString line;
    };
    const std::vector<Case> cases = {
        {"hub\nINFO  :forged", "hub\\nINFO  :forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {wxString("nul") + wxUniChar(0) + "bell\a esc\x1b[2J", "nul\\x00bell\\x07 esc\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {wxString::FromUTF8("csi\xc2\x9b" "2J next\xc2\x85line"), "csi\\u009B2J next\\u0085line"},
        {wxString::FromUTF8("Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x8c \\n as typed"),
         wxString::FromUTF8("Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x8c \\n as typed")},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oneLineLogText(c.text), c.line) << c.text.utf8_string();
}

#include "app/LocalApplication.h"

TEST(AssertHandler, WritesTheTextUnformattedAndReturns)
{
    testing::internal::CaptureStderr();
    // The handler writes and returns instead of aborting, so the captured stderr can be compared:
    // an assert: prefix, then the fields joined by commas.
    LocalApplication::assertHandler("file.cpp", 42, "func", "cond", "100%s %d");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "assert:file.cpp,42,func,cond,100%s %d\n");
}
