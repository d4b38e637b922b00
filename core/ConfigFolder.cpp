#include "core/ConfigFolder.h"

#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>

namespace {
// The file can hold hook commands and saved device passwords.
const mode_t kOwnerOnlyMode = 0600;
// As the kernel bounds a path's links.
const int kMaxLinks = 40;
const int kMaxTempTries = 16;

ConfigFolder::Calls gSystemCalls;

bool trusted(uid_t owner)
{
    return owner == geteuid() || owner == 0;
}

void pushPath(std::deque<std::string>& parts, const std::string& path)
{
    std::deque<std::string> front;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            front.push_back(part);
        start = end + 1;
    }
    parts.insert(parts.begin(), front.begin(), front.end());
}

// Why a folder must not hold the file; empty when it may. In a sticky
// folder others may write, no other user can move or replace the file once
// it is ours; a node they put there first is replaced, never opened.
wxString folderReason(int fd, const std::string& where)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!trusted(st.st_uid))
        return wxString::Format("the folder %s belongs to another user", where);
    if ((st.st_mode & (S_IWOTH | S_IWGRP)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return wxString::Format("other users may write to the folder %s", where);
    return wxString();
}

std::string tempName(const std::string& name)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string out = "." + name + ".";
    for (int i = 0; i < 8; ++i)
        out += kChars[random() % (sizeof kChars - 1)];
    return out;
}
}  // namespace

int ConfigFolder::Calls::openNew(int dir, const char* name, mode_t mode)
{
    return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

ssize_t ConfigFolder::Calls::write(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size);
}

int ConfigFolder::Calls::sync(int fd)
{
    return fsync(fd);
}

int ConfigFolder::Calls::rename(int dir, const char* from, const char* to)
{
    return renameat(dir, from, dir, to);
}

int ConfigFolder::Calls::remove(int dir, const char* name)
{
    return unlinkat(dir, name, 0);
}

wxString ConfigFolder::open(const wxString& path, bool& missing)
{
    missing = false;
    dir_.reset();
    const std::string full(path.fn_str());
    const size_t slash = full.rfind('/');
    if (full.empty() || full[0] != '/' || slash + 1 >= full.size())
        return reason_ = "it is not an absolute file path";
    name_ = full.substr(slash + 1);
    std::deque<std::string> parts;
    pushPath(parts, full.substr(0, slash));
    UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string where = "/";
    wxString why = dir.valid() ? folderReason(dir.get(), where) : wxString(std::strerror(errno));
    for (int links = 0; why.empty() && !parts.empty();) {
        const std::string part = parts.front();
        parts.pop_front();
        const std::string next = (where == "/" ? where : where + "/") + part;
        UniqueFd below(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.valid()) {
            why = folderReason(below.get(), next);
            dir = std::move(below);
            where = next;  // only named in reasons
            continue;
        }
        const int err = errno;
        struct stat st;
        if ((err != ELOOP && err != ENOTDIR) || fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            missing = err == ENOENT || err == EACCES;
            why = wxString::Format("%s: %s", next, std::strerror(err));
            break;
        }
        // The user's own links and root's are followed; another user's
        // could lead anywhere they choose.
        if (!trusted(st.st_uid)) {
            why = wxString::Format("%s is a link another user owns", next);
            break;
        }
        char target[4096];
        const ssize_t n = readlinkat(dir.get(), part.c_str(), target, sizeof target - 1);
        if (n <= 0 || ++links > kMaxLinks) {
            why = wxString::Format("%s: %s", next, std::strerror(n <= 0 ? errno : ELOOP));
            break;
        }
        const std::string to(target, static_cast<size_t>(n));
        pushPath(parts, to);
        if (to[0] == '/') {
            dir.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            where = "/";
        }
    }
    reason_ = why;
    if (!why.empty())
        return why;
    dir_ = std::move(dir);
    return wxString();
}

wxString ConfigFolder::save(const std::string& text, int& err) const
{
    err = ENOENT;
    if (!dir_.valid())
        return reason_.empty() ? wxString("no configuration folder is open") : reason_;
    Calls& calls = calls_ != nullptr ? *calls_ : gSystemCalls;
    struct stat st;
    const bool exists = fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // This user's own file keeps its mode unless others may write to it.
    const bool own = exists && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const mode_t mode = own ? (st.st_mode & 0777) : kOwnerOnlyMode;
    std::string temp;
    UniqueFd fd;
    for (int tries = 0; !fd.valid() && tries < kMaxTempTries; ++tries) {
        temp = tempName(name_);
        fd.reset(calls.openNew(dir_.get(), temp.c_str(), kOwnerOnlyMode));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        err = errno;
        return std::strerror(err);
    }
    bool done = fchmod(fd.get(), mode) == 0;
    for (size_t at = 0; done && at < text.size();) {
        const ssize_t n = calls.write(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        done = n > 0;
        if (done)
            at += static_cast<size_t>(n);
    }
    // Synced before the rename: a crash leaves the old file or the new one, whole.
    done = done && calls.sync(fd.get()) == 0;
    done = ::close(fd.release()) == 0 && done;
    done = done && calls.rename(dir_.get(), temp.c_str(), name_.c_str()) == 0;
    if (!done) {
        err = errno;
        calls.remove(dir_.get(), temp.c_str());
        return std::strerror(err);
    }
    // The rename itself lasts only once the folder is synced.
    // The file is in place already: memory follows it.
    if (calls.sync(dir_.get()) != 0)
        wxLogError("The configuration folder was not synced after a save: %s", std::strerror(errno));
    err = 0;
    return wxString();
}

size_t ConfigFolder::fileBytes() const
{
    struct stat st;
    if (!dir_.valid() || fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return static_cast<size_t>(st.st_size);
}

wxString ConfigFolder::removeOwnFile() const
{
    struct stat st;
    // Only this user's own file goes, never a node another user put there.
    if (!dir_.valid() || fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
        return wxString();
    return unlinkat(dir_.get(), name_.c_str(), 0) == 0 ? wxString() : wxString(std::strerror(errno));
}

wxString ConfigFolder::foreignNodeReason(const wxString& path)
{
    struct stat st;
    // Any other node is judged where it is opened.
    if (path.empty() || lstat(path.fn_str(), &st) != 0 || !S_ISLNK(st.st_mode) || trusted(st.st_uid))
        return wxString();
    return "it is a link another user owns";
}
