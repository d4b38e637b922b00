/*
 * Builds the "/AutoShare/" configuration keys of the auto-use rules from a server qualifier, with
 * keySegment keeping the qualifier inside one key segment; owner maps any such rule key into the
 * owner group.
 */
#include "devices/AutoUseKeys.h"

wxString AutoUseKeys::serverQualifier(const wxString& serverName, const wxString& serverSerial,
                                      const wxString& interfaceName, bool byName, bool byInterface)
{
    wxString q = byName ? serverName : serverSerial;
    if (byInterface && !interfaceName.empty())
        q += "|" + interfaceName;
    return q;
}

wxString AutoUseKeys::keySegment(const wxString& qualifier)
{
    wxString segment = qualifier;
    segment.Replace("/", "%2F");
    // Only a qualifier made wholly of dots is escaped, so ".." becomes "%2E%2E" and cannot name a
    // parent group; "a.b" is kept as it is.
    if (!segment.empty() && segment.find_first_not_of('.') == wxString::npos)
        segment.Replace(".", "%2E");
    return segment;
}

wxString AutoUseKeys::hub(const wxString& qualifier)
{
    return "/AutoShare/" + keySegment(qualifier);
}

wxString AutoUseKeys::devicePort(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor, uint32_t address)
{
    // Product and vendor widen to int and print in decimal; qualifier "hub", product 4660, vendor
    // 22136 and address 3 give "/AutoShare/hub.4660.22136.3".
    return wxString::Format("/AutoShare/%s.%d.%d.%u", keySegment(qualifier), idProduct, idVendor, address);
}

wxString AutoUseKeys::device(const wxString& qualifier, uint16_t idProduct, uint16_t idVendor)
{
    return wxString::Format("/AutoShare/%s.%d.%d", keySegment(qualifier), idProduct, idVendor);
}

wxString AutoUseKeys::port(const wxString& qualifier, uint32_t address)
{
    return wxString::Format("/AutoShare/%s.%u", keySegment(qualifier), address);
}

wxString AutoUseKeys::owner(const wxString& ruleKey)
{
    wxString entry;
    // For a key outside "/AutoShare/", entry stays empty and the result is the owner group
    // followed by a bare "/".
    ruleKey.StartsWith("/AutoShare/", &entry);
    return wxString(kOwnerGroup) + "/" + entry;
}
