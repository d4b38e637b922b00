// core/: the ground floor. Records and payloads, the event bus, the
// configuration store, logs, language text, platform paths and small pure
// helpers. Uses no other folder.

#pragma once

#include "core/ConfigEdits.h"

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// What every component holds as its application pointer: thread-safe
// configuration access and two look-ups by connection id.
class Application : public wxObject {
public:
    ~Application() override = default;

    // The one way the configuration changes: all the edits are saved in one
    // save, or none is made (the reason goes to the thread's watch). What
    // follows from a change runs after this returned true.
    virtual bool applyConfig(const ConfigEdits& edits) = 0;
    // Changes of one edit.
    bool writeConfigString(const wxString& key, const wxString& value)
    {
        return applyConfig(ConfigEdits().set(key, value));
    }
    bool writeConfigBool(const wxString& key, bool value) { return applyConfig(ConfigEdits().setBool(key, value)); }
    bool writeConfigInt(const wxString& key, int value, bool flush)
    {
        ConfigEdits edits;
        edits.setLong(key, value);
        return applyConfig(flush ? edits : edits.saveLater());
    }
    virtual bool queryConfigString(const wxString& key, wxString& out) = 0;
    virtual bool queryConfigStringDefault(const wxString& key, wxString& out, const wxString& def) = 0;
    // The same as queryConfigString: no value is ever expanded.
    virtual bool queryConfigStringRaw(const wxString& key, wxString& out) = 0;
    virtual wxString readConfigString(const wxString& key, const wxString& def) = 0;
    virtual bool queryConfigLong(const wxString& key, long& out, long def) = 0;
    virtual long readConfigLong(const wxString& key, long def) = 0;
    virtual int readConfigInt(const wxString& key, int def) = 0;
    virtual bool readConfigBool(const wxString& key, bool def) = 0;
    virtual wxString getConnectionIPAsString(uint16_t connectionId) = 0;
    virtual wxString getSSLPeerInfoString(uint16_t connectionId) = 0;
    // The command line's choices that lookups read.
    virtual bool preferIPv6Enabled() const { return false; }
    virtual bool autoFindDefaultValue() const { return true; }
};
