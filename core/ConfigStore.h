#pragma once

#include <wx/fileconf.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstddef>
#include <memory>
#include <string>

// The configuration file behind one mutex. Reads never write; string and
// bool writes flush at once, int writes when asked. Values are held and
// returned exactly as written: nothing in them is expanded. A change whose
// save fails is taken back and refused.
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
    // hook commands for this user, is refused and nothing is opened. A file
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
    // The size of the file the writes go to; 0 when it does not exist.
    size_t fileBytes() const;
    // Flushes, optionally empties the store and deletes its file, and closes it.
    void close(bool deleteAll);

private:
    // What the store holds, in both files' text: a refused change puts back
    // every entry in the file it came from.
    struct Held {
        std::string local;
        std::string global;
        bool dirty = false;
    };
    Held heldLocked();
    void restoreLocked(const Held& held);
    // The file a key is read from: the per-user one over the global one.
    wxFileConfig& layerLocked(const wxString& key);
    // Writes the file when something changed; the mutex is held. On failure
    // logs which file and why, and gives the reason in `why`.
    bool saveLocked(wxString& why);
    // The first entry the saved text does not read back as held; empty
    // when it reads back whole. The mutex is held.
    wxString unreadEntryLocked(const std::string& saved);
    // Refuses a change: the reason goes to the thread's watch.
    static bool refuse(const wxString& why);
    // Writes one entry of a usable key, and the file when `save` says so.
    template <class Value>
    bool writeEntry(const wxString& key, const Value& value, bool save);

    // Changed in memory only: what the global file holds stays there.
    std::unique_ptr<wxFileConfig> global_;
    std::unique_ptr<wxFileConfig> local_;
    bool dirty_ = false;
    wxString writtenFile_;
    wxMutex mutex_;
};
