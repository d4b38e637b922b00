#pragma once

#include <wx/string.h>

#include <cstdint>

// The server qualifier and the configuration keys of the auto-use rules.
// Product id before vendor id, both decimal. A rule is on only when its key
// holds exactly "1".
class AutoUseKeys {
public:
    static constexpr const char* kAll = "/AutoShare/All";

    // The server's name (its serial when qualifying by name is off), then "|"
    // and the interface name when qualifying by interface and it is not empty.
    static wxString serverQualifier(const wxString& serverName, const wxString& serverSerial,
                                    const wxString& interfaceName, bool byName, bool byInterface);

    // The qualifier as one key segment: a server names itself, so its "/"
    // (and a name of only dots) must not lead the key into another group.
    static wxString keySegment(const wxString& qualifier);

    static wxString hub(const wxString& qualifier);
    static wxString devicePort(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor, uint32_t address);
    static wxString device(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor);
    static wxString port(const wxString& qualifier, uint32_t address);
    // The entry that names who set the rule of `ruleKey` (one of the keys
    // above), as Asker::ownerText; a rule without one (as every rule saved
    // before owners were) is the instance's.
    static wxString owner(const wxString& ruleKey);
    static constexpr const char* kOwnerGroup = "/AutoShareOwner";
};
