#pragma once

#include "core/UniqueFd.h"

#include <wx/string.h>

#include <sys/types.h>

#include <cstddef>
#include <string>

// The folder of the per-user configuration file, opened once through
// checked descriptors: no link another user owns is followed on the way,
// and every folder is the user's or root's and not writable by others
// unless sticky. Every save goes through the descriptor, so a folder that
// is re-pointed later never receives the file.
class ConfigFolder {
public:
    // The calls a save makes, apart so that a test can see them.
    class Calls {
    public:
        virtual ~Calls() = default;
        // A new file, made exclusively.
        virtual int openNew(int dir, const char* name, mode_t mode);
        virtual ssize_t write(int fd, const void* data, size_t size);
        virtual int sync(int fd);
        virtual int rename(int dir, const char* from, const char* to);
        virtual int remove(int dir, const char* name);
    };

    ConfigFolder() = default;
    // Opens the folder of the absolute `path`. The reason it cannot serve,
    // empty when it can; `missing` tells a folder that is not there (or
    // not reachable) from one refused for who controls it.
    wxString open(const wxString& path, bool& missing);
    bool isOpen() const { return dir_.valid(); }

    // Writes `text` as the whole file: a new file made exclusively in the
    // folder, written, synced, renamed over the name, and the folder synced.
    // The reason it failed, with its error number in `err`, empty when
    // saved; the file is then as it was.
    wxString save(const std::string& text, int& err) const;
    // The size of the file; 0 when there is none.
    size_t fileBytes() const;
    // Deletes the file when it is this user's own plain file.
    wxString removeOwnFile() const;
    // For tests: the calls a save makes from now on.
    void useCalls(Calls& calls) { calls_ = &calls; }

    // The reason a link at `path` where the client looks is not to be
    // followed: another user owns it. Empty for the user's or root's link,
    // or when no link is there (what is there is judged as it is opened).
    static wxString foreignNodeReason(const wxString& path);

private:
    UniqueFd dir_;
    std::string name_;
    wxString reason_;
    Calls* calls_ = nullptr;
};
