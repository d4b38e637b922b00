/*
 * Stands in for the program's Application with an in-memory store guarded by one mutex. set,
 * remove and applyConfig change the key map, and every configuration query reads that map back as
 * text, parsing numbers and booleans from the text on the way out. Connection addresses and peer
 * info are kept per connection id in maps of their own, and an unknown id gives an empty string. A
 * test can make applyConfig refuse any batch that touches one key, and can count the batches
 * applied without a later save.
 */
#pragma once

#include "core/Application.h"

#include <cstdint>
#include <map>
#include <mutex>

// In-memory Application for tests: configuration keys in a map, the two
// look-ups by connection id in maps of their own. Safe from any thread.
class FakeApplication : public Application {
public:
    // In-process tests run in the machine's own network namespace: auto-find
    // stays off unless a test switches it on.
    bool autoFindDefaultValue() const override { return false; }

    void set(const wxString& key, const wxString& value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = value;
    }
    // Stored as decimal text, so readConfigLong and readConfigInt parse it back; for example
    // setLong(k, -3) stores "-3".
    void setLong(const wxString& key, long value) { set(key, wxString::Format("%ld", value)); }
    // Stored as "1" or "0"; readConfigBool treats any parsed nonzero number as true.
    void setBool(const wxString& key, bool value) { set(key, value ? "1" : "0"); }
    void remove(const wxString& key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.erase(key);
    }
    bool has(const wxString& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.count(key) != 0;
    }
    wxString get(const wxString& key) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        // A missing key and a key set to empty both give an empty string, so use has() to tell
        // them apart; Clone hands back a deep copy made while the lock is held.
        return it == values_.end() ? wxString() : it->second.Clone();
    }
    int flushCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushes_;
    }
    void setConnectionIP(uint16_t connectionId, const wxString& ip)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ips_[connectionId] = ip;
    }
    void setSSLPeerInfo(uint16_t connectionId, const wxString& info)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        peerInfo_[connectionId] = info;
    }

    // A change that touches this key is refused whole, as a failed save is.
    void refuseChangesOf(const wxString& key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refused_ = key;
    }
    // All or nothing: the first pass only looks for the refused key, so a refused batch returns
    // false before any edit is made.
    bool applyConfig(const ConfigEdits& edits) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const ConfigEdits::Edit& edit : edits.edits())
            if (!refused_.empty() && edit.key == refused_)
                return false;
        // Edits apply in batch order, so a later Set of a key overrides an earlier Remove of it in
        // the same batch.
        for (const ConfigEdits::Edit& edit : edits.edits()) {
            if (edit.kind == ConfigEdits::Kind::Set) {
                values_[edit.key] = edit.value;
            } else if (edit.kind == ConfigEdits::Kind::Remove) {
                values_.erase(edit.key);
            } else {
                // Any other kind removes the group under the key. With key "/AutoShare",
                // "/AutoShare/lab" goes, but "/AutoShareX" and "/AutoShare" itself stay, because
                // the prefix ends in a slash.
                const wxString prefix = edit.key + "/";
                for (auto it = values_.begin(); it != values_.end();)
                    it = it->first.StartsWith(prefix) ? values_.erase(it) : std::next(it);
            }
        }
        // A batch whose savedLater() is true leaves flushCount unchanged; every other applied
        // batch adds one.
        if (!edits.savedLater())
            ++flushes_;
        return true;
    }
    bool queryConfigString(const wxString& key, wxString& out) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end())
            return false;
        out = it->second.Clone();
        return true;
    }
    bool queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def) override
    {
        // On a missing key, out gets the default but the result is still false, so callers can
        // tell a stored value from a fallback.
        if (queryConfigString(key, out))
            return true;
        out = def;
        return false;
    }
    // Nothing is expanded here.
    bool queryConfigStringRaw(const wxString& key, wxString& out) override { return queryConfigString(key, out); }
    wxString readConfigString(const wxString& key, const wxString& def) override
    {
        wxString out;
        return queryConfigString(key, out) ? out : def;
    }
    bool queryConfigLong(const wxString& key, long& out, long def) override
    {
        wxString text;
        long value = 0;
        // A value that is present but is not a whole number, such as "abc" or "", counts as
        // missing: out gets the default and the result is false.
        if (queryConfigString(key, text) && text.ToLong(&value)) {
            out = value;
            return true;
        }
        out = def;
        return false;
    }
    long readConfigLong(const wxString& key, long def) override
    {
        long out = def;
        queryConfigLong(key, out, def);
        return out;
    }
    // Narrowed with static_cast, so a stored long outside the int range does not keep its value.
    int readConfigInt(const wxString& key, int def) override { return static_cast<int>(readConfigLong(key, def)); }
    bool readConfigBool(const wxString& key, bool def) override
    {
        long value = 0;
        // The 0 here is never returned; the bool default is used whenever the text is missing or
        // does not parse. For example "yes" gives def and "2" gives true.
        return queryConfigLong(key, value, 0) ? value != 0 : def;
    }
    wxString getConnectionIPAsString(uint16_t connectionId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ips_.find(connectionId);
        return it == ips_.end() ? wxString() : it->second.Clone();
    }
    wxString getSSLPeerInfoString(uint16_t connectionId) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = peerInfo_.find(connectionId);
        return it == peerInfo_.end() ? wxString() : it->second.Clone();
    }

private:
    // One mutex guards every map and the counter, and it is mutable so the const accessors can
    // lock it too.
    mutable std::mutex mutex_;
    std::map<wxString, wxString> values_;
    // Empty means no key is refused.
    wxString refused_;
    std::map<uint16_t, wxString> ips_;
    std::map<uint16_t, wxString> peerInfo_;
    int flushes_ = 0;
};
