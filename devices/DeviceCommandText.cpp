/*
 * Turns the control interface's free-form device command into one of the port words, a hook
 * setting with its placeholders filled, or a text for the server with only the two ids filled.
 * classify picks the kind first, and the caller then fills the text for that kind. fillHookSetting
 * treats the two sides of the first "=" differently: the server serial becomes a key segment on
 * the left, but is pasted into the command on the right only when plainText accepts it.
 */
#include "devices/DeviceCommandText.h"

#include "devices/ClientHooks.h"

namespace {
const char* const kSerial = "$SERVER_SERIAL$";

void replaceIds(wxString& text, uint16_t idVendor, uint16_t idProduct)
{
    // "%04x" pads to four lowercase hex digits, so vendor 0x4B4 becomes "04b4"; both fill
    // functions share this, so hook keys and server texts spell the ids alike.
    text.Replace("$VENDOR_ID$", wxString::Format("%04x", idVendor));
    text.Replace("$PRODUCT_ID$", wxString::Format("%04x", idProduct));
}
}  // namespace

DeviceCommandText::Kind DeviceCommandText::classify(const wxString& text)
{
    if (text == "power_cycle_port")
        return Kind::PowerCyclePort;
    if (text == "claim_port")
        return Kind::ClaimPort;
    if (text == "release_port")
        return Kind::ReleasePort;
    if (text == "port=on")
        return Kind::PortOn;
    if (text == "port=off")
        return Kind::PortOff;
    // This test runs only after the exact port words, so "port=on" is never a hook; the text is
    // upper-cased only for the test, so "onClient..." counts too.
    if (text.Upper().StartsWith("ONCLIENT"))
        return Kind::ClientHook;
    return Kind::ServerText;
}

bool DeviceCommandText::plainText(const wxString& text)
{
    // Each wxUniChar is compared as a code point, so any letter outside ASCII falls outside the
    // ranges and makes the text fail.
    for (wxUniChar c : text) {
        const auto code = c.GetValue();
        const bool alnum = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
        if (!alnum && code != '.' && code != '-' && code != '_' && code != ':')
            return false;
    }
    return true;
}

bool DeviceCommandText::fillHookSetting(const wxString& text, uint16_t idVendor, uint16_t idProduct,
                                        uint32_t address, const wxString& serverSerial, wxString& out)
{
    wxString filled = text;
    replaceIds(filled, idVendor, idProduct);
    filled.Replace("$ADDRESS$", wxString::Format("%u", address));
    // The numbers hold no "=", so the key ends where the caller's did.
    const size_t equals = filled.find('=');
    wxString key = equals == wxString::npos ? filled : filled.substr(0, equals);
    key.Replace(kSerial, ClientHooks::keySegment(serverSerial));
    // A setting with no "=" is all key, so it succeeds whatever the serial holds, because the
    // serial only ever enters it as a key segment.
    if (equals == wxString::npos) {
        out = key;
        return true;
    }
    wxString command = filled.substr(equals + 1);
    // plainText is checked only when the command names the serial; a command without
    // "$SERVER_SERIAL$" is accepted whatever the serial holds.
    if (command.find(kSerial) != wxString::npos) {
        if (!plainText(serverSerial)) {
            out = key;
            return false;
        }
        command.Replace(kSerial, serverSerial);
    }
    out = key + "=" + command;
    return true;
}

wxString DeviceCommandText::fillServerText(const wxString& text, uint16_t idVendor, uint16_t idProduct)
{
    wxString filled = text;
    replaceIds(filled, idVendor, idProduct);
    return filled;
}
