#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

// A file of the given type (S_IFIFO, S_IFDIR) that belongs to this user.
bool ownOfType(const struct stat& st, mode_t type);

// The renameat2 system call; tests stand in for it to refuse its flags or to
// change the path between two steps.
using RenameAt = std::function<int(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags)>;

// Puts a FIFO or directory (`type` S_IFIFO or S_IFDIR, named `kind` in the
// log) of this user at `path`, never leaving the path free for another user
// to take: what stands there stays when it is a `kind` of this user, anything
// else is replaced and removed without following links. `makeFailureFormat`
// (path, error number, error text) reports a node that cannot be made.
// False when the path cannot be had.
bool placeOwnNode(const std::string& path, mode_t type, const char* kind, const char* makeFailureFormat,
                  const RenameAt& renameAt = RenameAt());
