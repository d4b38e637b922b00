/*
 * Tests placeOwnNode replacing a regular file that stands at an endpoint path with a FIFO or
 * directory of this user. The rename function is injected, so a case can make any call with flags
 * fail with EINVAL, or can create another instance's node once, just before the call that takes
 * the path. Each test runs in a fresh directory made by mkdtemp. It checks which node ends at the
 * path, whether the replacement was logged, and that nothing else is left in the directory.
 */
#include "ipc/EndpointNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <wx/dir.h>
#include <wx/filename.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

struct NodeCase {
    const char* name;
    mode_t type;
    bool flagsRefused;  // renameat2 with flags answers EINVAL, as on NFS
    // Another instance of this user puts its own node at the path just
    // before this one takes what stands there off it.
    bool raced;
};

// gtest prints the case name instead of the raw bytes of the struct.
void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class EndpointNode : public testing::TestWithParam<NodeCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qzcl-node-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/endpoint";
    }
    void TearDown() override { wxFileName::Rmdir(dir_, wxPATH_RMDIR_RECURSIVE); }

    // The other instance's node; a directory holds its socket.
    void makeTheirs()
    {
        const NodeCase& c = GetParam();
        // The unlink removes whatever stands at the path at that moment. This runs inside the
        // rename callback, so an ASSERT failure here returns only from makeTheirs.
        ASSERT_EQ(unlink(path_.c_str()), 0);
        if (c.type == S_IFIFO) {
            ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
            std::FILE* socket = std::fopen((path_ + "/socket").c_str(), "w");
            ASSERT_NE(socket, nullptr);
            std::fclose(socket);
        }
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        // The inode is recorded so the test can tell the other instance's node from one that
        // placeOwnNode made.
        theirs_ = st.st_ino;
    }

    std::string dir_;
    std::string path_;
    ino_t theirs_ = 0;
};

TEST_P(EndpointNode, AnotherUsersNodeIsReplacedAndOneOfThisUserMadeMeanwhileStays)
{
    const NodeCase& c = GetParam();
    // Not a FIFO or directory, so not one of this user's endpoints.
    std::FILE* squat = std::fopen(path_.c_str(), "w");
    ASSERT_NE(squat, nullptr);
    std::fclose(squat);

    bool raced = false;
    // The lambda takes renameat2's arguments and passes them through unchanged, except for the
    // refusal and the one-time race below.
    auto renameAt = [&](int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) {
        if (flags != 0 && c.flagsRefused) {
            errno = EINVAL;
            return -1;
        }
        // With flags refused, the call that takes the path is a plain rename whose source is the
        // path itself. Otherwise it is the RENAME_EXCHANGE call.
        const bool takesThePath = c.flagsRefused ? oldDir == AT_FDCWD && oldName == path_
                                                 : (flags & RENAME_EXCHANGE) != 0;
        // The raced guard lets makeTheirs run only on the first matching call.
        if (c.raced && takesThePath && !raced) {
            raced = true;
            makeTheirs();
        }
        return renameat2(oldDir, oldName, newDir, newName, flags);
    };
    LogCapture log;
    ASSERT_TRUE(placeOwnNode(path_, c.type, "node", "cannot make %s, error %lu (%s)", renameAt));
    ASSERT_EQ(raced, c.raced);

    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(ownOfType(st, c.type));
    const bool replacedLogged = log.contains("IPC Server replaced " + path_ + ": it was not a node of this user");
    // In the raced cases the other instance's node must survive by inode, with its socket file
    // inside, and no replacement is logged.
    if (c.raced) {
        EXPECT_EQ(st.st_ino, theirs_) << "the other instance's node stays";
        if (c.type == S_IFDIR) {
            EXPECT_EQ(access((path_ + "/socket").c_str(), F_OK), 0);
        }
        EXPECT_FALSE(replacedLogged);
    } else {
        EXPECT_TRUE(replacedLogged);
    }
    // Nothing is left beside the path: the private directory is gone.
    int entries = 0;
    // wxDir skips "." and "..", so a single entry means only "endpoint" remains.
    wxDir listing(dir_);
    wxString name;
    for (bool more = listing.GetFirst(&name); more; more = listing.GetNext(&name))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Both node types are covered in three setups: exchange with a race, flags refused without a race,
// and flags refused with a race.
INSTANTIATE_TEST_SUITE_P(Placement, EndpointNode,
                         testing::Values(NodeCase{"FifoExchangedWhileAnotherInstanceMadeOne", S_IFIFO, false, true},
                                         NodeCase{"DirectoryExchangedWhileAnotherInstanceMadeOne", S_IFDIR, false, true},
                                         NodeCase{"FifoLinkedWhereFlagsAreRefused", S_IFIFO, true, false},
                                         NodeCase{"DirectoryMadeWhereFlagsAreRefused", S_IFDIR, true, false},
                                         NodeCase{"FifoLinkedWhileAnotherInstanceMadeOne", S_IFIFO, true, true},
                                         NodeCase{"DirectoryMadeWhileAnotherInstanceMadeOne", S_IFDIR, true, true}),
                         [](const testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

}  // namespace
