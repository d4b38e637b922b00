#pragma once

#include "core/ConfigEdits.h"
#include "core/ConfigFolder.h"

#include <wx/fileconf.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstddef>
#include <memory>
#include <string>

// The configuration file behind one mutex. Reads never write; every change
// is a set of edits applied to a copy, which one save writes whole and the
// store then takes (an int written without its flush waits for the next
// save). Values are held and returned exactly as written: nothing in them is
// expanded. A change whose save fails changes nothing and is refused.
class ConfigStore {
public:
    // While one lives, why a change made on its thread was refused is kept
    // for it (the first reason); a request that changes the configuration
    // answers with it. Watches nest: the innermost one collects.
    class FailureWatch {
    public:
        FailureWatch();
        ~FailureWatch();
        FailureWatch(const FailureWatch&) = delete;
        FailureWatch& operator=(const FailureWatch&) = delete;
        // Empty while every change was kept.
        const wxString& reason() const { return reason_; }

    private:
        friend class ConfigStore;
        wxString reason_;
        FailureWatch* outer_;
    };

    // Where the store reads and writes, as chosen at start-up.
    struct Choice {
        wxString localFile;   // the per-user file, which takes the writes
        wxString globalFile;  // read under the local file, never written; empty: none
        wxString path;        // the path reported as in use
        wxString logFormat;   // "Using config at %s" or "Found config in executable path, using %s"
    };

    // The three choices: the given path, "qzcl.ini" beside the executable, or the per-user file.
    static Choice choose(const wxString& configPath, const wxString& executablePath);

    // A file open() would not read, and why in words.
    struct Refusal {
        wxString file;
        wxString reason;
        bool refused() const { return !reason.empty(); }
    };

    // Why a file that does not exist yet could not be made at path (its
    // directory missing or not writable); empty when it can, or when
    // something is at path (open() judges that).
    static wxString uncreatableReason(const wxString& path);
    // "it is a symbolic link" when path is one, else empty: a save puts a
    // plain file in the link's place and never writes where it leads.
    static wxString linkReason(const wxString& path);

    ConfigStore() = default;
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Reads each file through the descriptor whose kind, owner and mode
    // were checked: a file another user owns or may write, which could hold
    // hook commands for this user, or a link another user owns where the
    // file is looked for, is refused and nothing is opened. The folder of
    // the per-user file is opened once, checked (ConfigFolder). A file
    // that does not exist is made at the first save. Entries that a save
    // would not write back as read are named in the log and left out, so
    // that saves still work.
    Refusal open(const Choice& choice);

    // A key the store and its file hold in the one spelling given: valid
    // Unicode without any control character, and an entry name the library
    // takes as written. Every accessor refuses others.
    static bool usableKey(const wxString& key);
    // A value the file holds and reads back as written: valid Unicode
    // without a NUL. String writes refuse others.
    static bool usableValue(const wxString& value);
    bool isOpen() const { return local_ != nullptr; }

    // The one way the store changes: every edit on a copy of what it holds,
    // one save of the copy, then the copy is taken. False when refused, the
    // store and its file as they were, the reason to the thread's watch.
    bool apply(const ConfigEdits& edits);
    // One-edit changes.
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeInt(const wxString& key, int value, bool flush);
    bool queryString(const wxString& key, wxString& out);
    bool queryStringDefault(const wxString& key, wxString& out, const wxString& def);
    // The same as queryString (no value is expanded); the saved passwords
    // read through it.
    bool queryStringRaw(const wxString& key, wxString& out);
    wxString readString(const wxString& key, const wxString& def);
    bool queryLong(const wxString& key, long& out, long def);
    long readLong(const wxString& key, long def);
    int readInt(const wxString& key, int def);
    bool readBool(const wxString& key, bool def);

    bool deleteEntry(const wxString& key);
    bool deleteGroup(const wxString& key);
    void flush();
    // For tests: the calls a save makes.
    void useFolderCalls(ConfigFolder::Calls& calls) { folder_.useCalls(calls); }
    // The size of the file the writes go to; 0 when it does not exist.
    size_t fileBytes() const;
    // Flushes, optionally empties the store and deletes its file, and closes it.
    void close(bool deleteAll);

private:
    // The file a key is read from: the per-user one over the global one.
    wxFileConfig& layerLocked(const wxString& key);
    // Writes `config` as the per-user file. On failure logs why and gives
    // the reason in `why`. The mutex is held.
    bool saveLocked(wxFileConfig& config, wxString& why);
    // The first entry the saved text does not read back as `config` holds
    // it; empty when it reads back whole.
    static wxString unreadEntry(wxFileConfig& config, const std::string& saved);
    // Refuses a change: the reason goes to the thread's watch.
    static bool refuse(const wxString& why);

    // Never changed: a removal of one of its entries is recorded in the
    // per-user file, where it lasts.
    std::unique_ptr<wxFileConfig> global_;
    std::unique_ptr<wxFileConfig> local_;
    // Changed since the last save (an int written without its flush).
    bool dirty_ = false;
    wxString writtenFile_;
    ConfigFolder folder_;
    wxMutex mutex_;
};
