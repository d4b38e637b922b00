/*
 * Runs loadModule on a missing file, an empty file and a non-ELF file, using an injected insert
 * function in place of the kernel call. That function records that it ran and the bytes it
 * received, and it returns 0 or fails with the errno the case chooses. Each case checks the
 * result, the texts passed to the report callback in order, and whether the insert was reached.
 * When it was reached, the bytes must equal the file's contents unchanged.
 */
#include "usbip/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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
        // The pattern is rewritten in place with the name of the directory that mkdtemp created.
        path = mkdtemp(pattern);
    }
    // The single quotes keep the shell from splitting the path.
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
    std::ofstream(empty).close();
    // This file holds 23 bytes of text. The cases that use it show the loader hands such bytes to
    // the insert function without checking their format itself.
    std::ofstream(garbage) << "not an ELF image at all";

    struct Case {
        std::string path;
        // The same garbage file is used for ENOEXEC, EEXIST and acceptance. Only ENOEXEC gets its
        // own wording, while EEXIST falls back to strerror.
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
                if (c.initError == 0)
                    return 0;
                // errno is set before returning -1 because the expected texts come from the errno
                // left after a failed insert.
                errno = c.initError;
                return -1;
            });
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(texts, c.texts) << c.path;
        EXPECT_EQ(called, c.initCalled) << c.path;
        // Missing and empty files never reach the insert function, so image stays empty for them.
        if (called) {
            EXPECT_EQ(image, "not an ELF image at all");
        }
    }
}
