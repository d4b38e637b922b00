#include "ipc/EndpointNode.h"

#include "core/UniqueFd.h"

#include <wx/log.h>
#include <wx/string.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
wxString errorText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

// Another user's node taken off an endpoint path lands in the private
// directory and is removed there. That user may still hold it open and add
// to it, so links are never followed and the work is bounded.
constexpr unsigned kRemoveDepth = 8;
constexpr unsigned kRemoveEntries = 4096;

bool removeNoFollow(int dirFd, const char* name, unsigned depth, unsigned& budget)
{
    if (budget == 0)
        return false;
    --budget;
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR || depth == 0)
        return false;
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Closing the stream closes fd.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
    if (!dir) {
        close(fd);
        return false;
    }
    for (;;) {
        if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        if (errno != ENOTEMPTY && errno != EEXIST)
            return false;
        // Each pass must remove something, so entries added meanwhile cost
        // budget and the passes end.
        bool removed = false;
        rewinddir(dir.get());
        while (budget > 0) {
            const struct dirent* entry = readdir(dir.get());
            if (entry == nullptr)
                break;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                removed = removeNoFollow(fd, entry->d_name, depth - 1, budget) || removed;
        }
        if (!removed)
            return false;
    }
}

// Another user's squat is taken off the path this many times at most.
constexpr unsigned kPlaceAttempts = 32;

// Where the file system (NFS, CIFS) or a system-call filter refuses
// renameat2's flags.
bool flagsRefused(int err)
{
    return err == EINVAL || err == ENOSYS || err == EPERM;
}

bool ownAt(int dirFd, const char* name, mode_t type)
{
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && ownOfType(st, type);
}
}  // namespace

bool ownOfType(const struct stat& st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid();
}

// A new node is made inside a fresh directory that only this user can enter
// and put in place in one step: into a free path without replacing anything,
// else exchanged with whatever stands there. Where renameat2's flags are
// refused, the steps are a link (FIFO) or a mkdir at the path, which fail
// where anything stands, and what stands is first moved into the private
// directory. Either way what was taken off the path is removed there.
bool placeOwnNode(const std::string& path, mode_t type, const char* kind, const char* makeFailureFormat,
                  const RenameAt& renameAt)
{
    const RenameAt rename = renameAt ? renameAt : RenameAt(::renameat2);
    const char* p = path.c_str();
    struct stat st;
    if (lstat(p, &st) == 0 && ownOfType(st, type))
        return true;
    std::string work = path + ".new.XXXXXX";
    if (mkdtemp(&work[0]) == nullptr) {
        int err = errno;
        wxLogError(makeFailureFormat, p, (unsigned long)err, errorText(err));
        return false;
    }
    static const char kNode[] = "node";
    UniqueFd dir(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool made = dir.valid() && (type == S_IFIFO ? mkfifoat(dir.get(), kNode, 0600)
                                                      : mkdirat(dir.get(), kNode, 0700)) == 0;
    int err = made ? 0 : errno;
    bool placed = false;
    bool occupied = false;  // the last step failed on what stood at the path
    bool replaced = false;  // a node not of this user was taken off the path
    bool byFlags = true;
    auto refused = [&] {
        byFlags = false;
        wxLogMessage("IPC Server cannot rename into %s with flags, error %lu (%s); it makes the %s by %s instead", p,
                     (unsigned long)err, errorText(err), kind, type == S_IFIFO ? "a link" : "mkdir");
    };
    for (unsigned attempt = 0; made && !placed && attempt < kPlaceAttempts; ++attempt) {
        occupied = false;
        const int rc = byFlags           ? rename(dir.get(), kNode, AT_FDCWD, p, RENAME_NOREPLACE)
                       : type == S_IFIFO ? linkat(dir.get(), kNode, AT_FDCWD, p, 0)
                                         : mkdir(p, 0700);
        if (rc == 0) {
            placed = true;
            break;
        }
        err = errno;
        if (byFlags && flagsRefused(err)) {
            refused();
            continue;
        }
        if (err != EEXIST)
            break;
        occupied = true;
        // Another instance of this user may have put its own there meanwhile.
        if (lstat(p, &st) == 0 && ownOfType(st, type)) {
            placed = true;
            break;
        }
        // Where what stood at the path lies once taken off it.
        std::string away = kNode;
        if (byFlags) {
            if (rename(dir.get(), kNode, AT_FDCWD, p, RENAME_EXCHANGE) != 0) {
                err = errno;
                if (flagsRefused(err))
                    refused();
                // ENOENT: gone again since, so the path is tried free.
                if (!byFlags || err == ENOENT)
                    continue;
                break;
            }
            placed = true;
        } else {
            away = "away" + std::to_string(attempt);
            if (rename(AT_FDCWD, p, dir.get(), away.c_str(), 0) != 0) {
                err = errno;
                if (err == ENOENT)
                    continue;
                break;
            }
        }
        if (!ownAt(dir.get(), away.c_str(), type)) {
            replaced = true;
            continue;
        }
        // Taken is whatever stood at that moment: here a node of this user
        // that another instance made after the look above and may hold open.
        // It goes back and this instance uses it. Without the exchange it
        // goes back over whatever came meanwhile, as the exchange would.
        if (byFlags)
            rename(dir.get(), kNode, AT_FDCWD, p, RENAME_EXCHANGE);
        else
            placed = rename(dir.get(), away.c_str(), AT_FDCWD, p, 0) == 0;
    }
    if (replaced)
        wxLogWarning("IPC Server replaced %s: it was not a %s of this user", p, kind);
    // Left in the private directory: this instance's node when it was not
    // placed (or a second name of it), and what was taken off the path.
    unsigned budget = kRemoveEntries;
    if (!removeNoFollow(AT_FDCWD, work.c_str(), kRemoveDepth + 1, budget))
        wxLogWarning("IPC Server could not remove all that stood at %s; the rest is in %s", p, work);
    if (placed)
        return true;
    if (!made || !occupied)
        wxLogError(makeFailureFormat, p, (unsigned long)err, errorText(err));
    else
        wxLogError("IPC Server refuses %s: not a %s of this user and not replaceable, error %lu (%s)", p, kind,
                   (unsigned long)err, errorText(err));
    return false;
}
