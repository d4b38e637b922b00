/*
 * Opens a sysfs attribute write-only and truncating, and writes the text in a single call.
 */
#include "usbip/SysFile.h"

#include "core/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool writeSysFile(const std::string& path, const std::string& text, int& err)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return false;
    }
    ssize_t written = write(fd.get(), text.data(), text.size());
    if (written <= 0) {
        // Zero bytes written leaves errno unset, so EIO is reported instead.
        err = written < 0 ? errno : EIO;
        return false;
    }
    err = 0;
    return true;
}
