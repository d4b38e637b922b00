/*
 * Copies one debug period out of a log. write opens both files, refuses an extract that is not a
 * single-linked regular file of this user, and empties it. It then passes each log line through a
 * PeriodFilter and writes the lines the filter keeps. The filter only remembers whether a period
 * is open, so it must see the lines in log order.
 */
#include "core/DebugExtract.h"

#include "core/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

DebugExtract::PeriodFilter::PeriodFilter(const std::string& marker) : on_(marker + ", 1"), off_(marker + ", 0") {}

bool DebugExtract::PeriodFilter::keep(const std::string& line)
{
    // Outside a period, a line is kept only when it opens one, and that opening line is kept.
    if (!inside_) {
        inside_ = line.find(on_) != std::string::npos;
        return inside_;
    }
    // Inside a period every line is kept, the closing one included; after it, the filter waits for
    // the next opening.
    if (line.find(off_) != std::string::npos)
        inside_ = false;
    return true;
}

namespace {
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

bool DebugExtract::write(const char* logPath, const char* extractPath, const std::string& marker, int& error)
{
    error = 0;
    std::unique_ptr<FILE, FileCloser> log(std::fopen(logPath, "re"));
    if (!log) {
        error = errno;
        return false;
    }
    // The path lies in a directory every user may write to: a planted link,
    // device or someone else's file there must not receive the extract.
    UniqueFd out(open(extractPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!out.valid()) {
        error = errno;
        return false;
    }
    struct stat st;
    if (fstat(out.get(), &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        error = EPERM;
        return false;
    }
    // fchmod narrows the mode of a reused file. The truncation drops any earlier extract, since
    // open was not given O_TRUNC and the checks had to come first.
    if (fchmod(out.get(), 0600) != 0 || ftruncate(out.get(), 0) != 0) {
        error = errno;
        return false;
    }

    PeriodFilter filter(marker);
    char* buffer = nullptr;
    size_t capacity = 0;
    bool ok = true;
    for (;;) {
        const ssize_t n = getline(&buffer, &capacity, log.get());
        if (n < 0)
            break;
        std::string line(buffer, static_cast<size_t>(n));
        if (filter.keep(line) && !writeAll(out.get(), line.data(), line.size())) {
            error = errno;
            ok = false;
            break;
        }
    }
    // getline returns -1 both at end of file and on a read error; ferror tells the two apart.
    if (ok && std::ferror(log.get())) {
        error = EIO;
        ok = false;
    }
    std::free(buffer);
    return ok;
}
