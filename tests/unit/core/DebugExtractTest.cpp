/*
 * Tests DebugExtract in two parts: PeriodFilter keeps the lines from a marker's ", 1" line through
 * its ", 0" line, and write copies that period from a log file into an output file with mode 0600.
 * Each file-based test works in a fresh temporary directory that is deleted when the test ends.
 * The refusal test puts a symlink, a hard link, a FIFO, or (as root) a file owned by another user
 * at the output path. It then checks the reported errno and that the content already there is
 * untouched.
 */
#include "core/DebugExtract.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TempDir {
    TempDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/qzcl-extract-XXXXXX";
        path = mkdtemp(pattern);
    }
    // Recursively removes the directory and everything the test created in it.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Unrelated kernel lines surround one on/off pair for 1700, so the expected extract is the second
// through fourth lines.
const std::string kLog =
    "Dec 14 10:00:00 host kernel: before\n"
    "Dec 14 10:00:01 host qzcl: qzcl debug on 1700, 1\n"
    "Dec 14 10:00:02 host kernel: usb traffic\n"
    "Dec 14 10:00:03 host qzcl: qzcl debug off 1700, 0\n"
    "Dec 14 10:00:04 host kernel: after\n";

}  // namespace

TEST(DebugExtract, PeriodLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // For example, "bcd" means only the lines starting b, c and d were kept.
        std::string kept;  // the kept lines' first letters
    } cases[] = {
        {"from the on line through the off line", {"a", "b M, 1", "c", "d M, 0", "e"}, "bcd"},
        {"an unended period runs to the end", {"a M, 1", "b", "c"}, "abc"},
        {"a second period is kept too", {"a M, 1", "b M, 0", "c", "d M, 1", "e M, 0"}, "abde"},
        {"the off marker alone keeps nothing", {"a M, 0", "b"}, ""},
        {"another marker does not start it", {"a N, 1", "b N, 0"}, ""},
        {"the on line does not end its own period", {"a M, 1 M, 0", "b", "c M, 0", "d"}, "abc"},
    };
    for (const Case& c : cases) {
        // A new filter is made for each case because keep carries on/off state from one line to
        // the next.
        DebugExtract::PeriodFilter filter("M");
        std::string kept;
        for (const std::string& line : c.lines)
            if (filter.keep(line))
                kept += line[0];
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(DebugExtract, WritesThePeriodIntoAPrivateFile)
{
    TempDir dir;
    const std::string log = dir.path + "/syslog", out = dir.path + "/extract.log";
    std::ofstream(log) << kLog;
    int err = -1;
    ASSERT_TRUE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
    EXPECT_EQ(err, 0);
    // This spans from just after the first newline up to the last "Dec", which is the on line
    // through the off line, including its newline.
    const std::string period = kLog.substr(kLog.find('\n') + 1, kLog.rfind("Dec") - kLog.find('\n') - 1);
    EXPECT_EQ(slurp(out), period);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // Masking with 07777 also keeps the setuid, setgid and sticky bits, so exactly 0600 is
    // required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An older extract of our own is replaced, and made private.
    std::ofstream(out) << std::string(500, 'x');
    // Loosening the mode to 0644 first means the second write must tighten the permissions, not
    // just keep them.
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    ASSERT_TRUE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
    EXPECT_EQ(slurp(out), period);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_FALSE(DebugExtract::write((dir.path + "/missing").c_str(), out.c_str(), "1700", err));
    // err receives the failure's errno, here from the missing input log.
    EXPECT_EQ(err, ENOENT);
}

// Whatever someone prepared at the path is left as it was.
TEST(DebugExtract, RefusesWhatItDidNotMake)
{
    TempDir dir;
    const std::string log = dir.path + "/syslog", out = dir.path + "/extract.log", victim = dir.path + "/victim";
    std::ofstream(log) << kLog;
    std::ofstream(victim) << "precious";
    int err = 0;

    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    // ELOOP shows the final symlink is refused rather than followed to victim.
    EXPECT_FALSE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
    EXPECT_EQ(err, ELOOP);
    EXPECT_EQ(slurp(victim), "precious");
    ASSERT_EQ(unlink(out.c_str()), 0);

    // A hard link shares victim's inode, so writing through it would change victim.
    ASSERT_EQ(link(victim.c_str(), out.c_str()), 0);
    EXPECT_FALSE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(slurp(victim), "precious");
    ASSERT_EQ(unlink(out.c_str()), 0);

    // Nobody reads the pipe: the open must not wait for a reader.
    ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
    EXPECT_FALSE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
    // ENXIO is what a nonblocking write-only open of a FIFO with no reader returns.
    EXPECT_EQ(err, ENXIO);
    ASSERT_EQ(unlink(out.c_str()), 0);

    // Only root can give the file another owner, so this case runs only then.
    if (geteuid() == 0) {
        std::ofstream(out) << "theirs";
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(DebugExtract::write(log.c_str(), out.c_str(), "1700", err));
        EXPECT_EQ(err, EPERM);
        EXPECT_EQ(slurp(out), "theirs");
    }
}
