/*
 * Checks loadModule, which reads a kernel module file, hands its bytes and a parameter string to
 * an injected insert function, and reports problems as texts through a callback. The first test
 * creates missing, empty and non-ELF files in a temporary directory. It makes the insert function
 * accept, or fail with a chosen errno, and compares every logged text, the result, and whether
 * insertion was attempted. The second test uses a huge sparse file to show that an image too large
 * to allocate is reported rather than aborting the process.
 */
#include "usbip/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct TempDir {
    TempDir()
    {
        char pattern[] = "/tmp/qzcl-mod-XXXXXX";
        // mkdtemp replaces XXXXXX with a unique suffix and creates the directory; the destructor
        // removes the directory along with everything written inside it.
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

}  // namespace

TEST(ModuleLoader, TextsForFilesThatCannotBeInserted)
{
    TempDir dir;
    const std::string missing = dir.path + "/missing.ko";
    const std::string empty = dir.path + "/empty.ko";
    const std::string garbage = dir.path + "/garbage.ko";
    // Opening and closing at once leaves a zero-byte file, which loadModule rejects before trying
    // insertion.
    std::ofstream(empty).close();
    std::ofstream(garbage) << "not an ELF image at all";

    struct Case {
        std::string path;
        int initError;  // errno of the refusal; 0: accepted
        bool result;
        std::vector<std::string> texts;
        bool initCalled;
    } cases[] = {
        {missing, 0, false,
         {"Failed to load driver " + missing + ", 2 (" + std::strerror(ENOENT) + ")",
          "Cannot read '" + missing + "': " + std::strerror(ENOENT)},
         false},
        {empty, 0, false,
         {"Error, zero byte " + empty + ", its probably corrupt", "Cannot read '" + empty + "': " + std::strerror(EINVAL)},
         false},
        {garbage, ENOEXEC, false,
         {"init_module error inserting '" + garbage +
          "': -1 Invalid module format. Your kernel probably was not compiled with dynamic module loading "
          "functionality"},
         true},
        {garbage, EEXIST, false,
         {"init_module error inserting '" + garbage + "': -1 " + std::strerror(EEXIST) +
          ". Your kernel probably was not compiled with dynamic module loading functionality"},
         true},
        {garbage, 0, true, {}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        bool called = false;
        std::string image;
        bool result = loadModule(
            wxString(c.path), [&](const wxString& t) { texts.push_back(t.ToStdString()); },
            [&](const void* bytes, unsigned long size, const char* params) -> long {
                called = true;
                image.assign(static_cast<const char*>(bytes), size);
                EXPECT_STREQ(params, "");
                // An initError of 0 accepts the image, as in the last case, which returns true and
                // logs nothing.
                if (c.initError == 0)
                    return 0;
                errno = c.initError;
                return -1;
            });
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(texts, c.texts) << c.path;
        EXPECT_EQ(called, c.initCalled) << c.path;
        // An attempted insertion must receive the file's exact contents, so the image is checked
        // only when the call happened.
        if (called) {
            EXPECT_EQ(image, "not an ELF image at all");
        }
    }
}

// A sparse file larger than any address space: the image cannot be held,
// which is an error and not an abort.
TEST(ModuleLoader, ImageTooLargeToHold)
{
    char pattern[] = "/dev/shm/qzcl-huge-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/shm";
    const std::string path = pattern;
    // Sets a length of 2^50 bytes without writing any data, so the file takes almost no space but
    // its size cannot be allocated.
    const bool sized = ftruncate(fd, off_t(1) << 50) == 0;
    close(fd);
    // Some file systems refuse such a length; in that case the test removes the file and is
    // skipped.
    if (!sized) {
        unlink(path.c_str());
        GTEST_SKIP() << "no file system for a sparse file of 2^50 bytes";
    }
    std::vector<std::string> texts;
    bool called = false;
    EXPECT_FALSE(loadModule(
        wxString(path), [&](const wxString& t) { texts.push_back(t.ToStdString()); },
        [&](const void*, unsigned long, const char*) -> long {
            called = true;
            return 0;
        }));
    unlink(path.c_str());
    // The insert function must not run when the image could not be held; the two texts report the
    // allocation failure and then the read failure with ENOMEM.
    EXPECT_FALSE(called);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Failed to allocate memory to load driver " + path);
    EXPECT_EQ(texts[1], "Cannot read '" + path + "': " + std::strerror(ENOMEM));
}
