/*
 * Fills the process-wide platformPaths: it zeroes the struct and sets default FIFO paths under
 * /tmp. It switches to /data/data paths when the kernel version mentions Android or /data/data is
 * a directory. platformIsAndroid holds that decision without system calls, so it can be tested on
 * its own.
 */
#include "core/PlatformPaths.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

PlatformPaths platformPaths;

namespace {
void setPaths(const char* request, const char* response)
{
    // snprintf with %s truncates to the 64-byte arrays and always NUL-terminates.
    std::snprintf(platformPaths.requestPipePath, sizeof platformPaths.requestPipePath, "%s", request);
    std::snprintf(platformPaths.responsePipePath, sizeof platformPaths.responsePipePath, "%s", response);
}
}  // namespace

bool platformIsAndroid(const char* kernelVersion, bool dataDataExists)
{
    // A null version counts as empty text, leaving only the /data/data check; the match ignores
    // case, so "android" and "Android" both count.
    std::string upper(kernelVersion ? kernelVersion : "");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("ANDROID") != std::string::npos || dataDataExists;
}

void initPlatformPaths()
{
    std::memset(&platformPaths, 0, sizeof platformPaths);
    setPaths("/tmp/qzclient", "/tmp/qzclient_response");

    struct utsname name;
    // When uname fails, the /tmp paths stay and isAndroid remains 0 from the memset.
    if (uname(&name) != 0) {
        int err = errno;
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults\n", err, std::strerror(err));
        return;
    }
    struct stat st;
    // A failed stat and a path that is not a directory both give false.
    bool dataData = stat("/data/data", &st) == 0 && S_ISDIR(st.st_mode);
    if (platformIsAndroid(name.version, dataData)) {
        platformPaths.isAndroid = 1;
        setPaths("/data/data/qzclient_ipc", "/data/data/qzclient_ipc_response");
    }
}
