#include "devices/DeviceCommandText.h"

#include "devices/ClientHooks.h"

namespace {
const char* const kSerial = "$SERVER_SERIAL$";

enum class Quoting { None, Single, Double };

wxString quotedFor(Quoting quoting, const wxString& text)
{
    wxString out;
    switch (quoting) {
    case Quoting::None:
    case Quoting::Single:
        for (wxUniChar c : text) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        return quoting == Quoting::None ? "'" + out + "'" : out;
    case Quoting::Double:
        for (wxUniChar c : text) {
            if (c == '\\' || c == '"' || c == '$' || c == '`')
                out += '\\';
            out += c;
        }
        return out;
    }
    return out;
}

void replaceIds(wxString& text, uint16_t idVendor, uint16_t idProduct)
{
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
    if (text.Upper().StartsWith("ONCLIENT"))
        return Kind::ClientHook;
    return Kind::ServerText;
}

bool DeviceCommandText::safeInCommand(const wxString& text)
{
    for (wxUniChar c : text) {
        const auto code = c.GetValue();
        if (code < 0x20 || code == 0x7f || c == '`' || c == '$' || c == '\\')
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
    if (equals == wxString::npos) {
        out = key;
        return true;
    }
    wxString command = filled.substr(equals + 1);
    if (command.find(kSerial) != wxString::npos) {
        if (!safeInCommand(serverSerial))
            return false;
        command = insertQuoted(command, kSerial, serverSerial);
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

wxString DeviceCommandText::insertQuoted(const wxString& command, const wxString& placeholder, const wxString& text)
{
    Quoting quoting = Quoting::None;
    bool escaped = false;
    wxString out;
    size_t i = 0;
    while (i < command.length()) {
        if (!placeholder.empty() && command.compare(i, placeholder.length(), placeholder) == 0) {
            if (escaped && quoting != Quoting::Single)
                out += '\\';
            escaped = false;
            out += quotedFor(quoting, text);
            i += placeholder.length();
            continue;
        }
        const wxUniChar c = command[i++];
        out += c;
        if (escaped) {
            escaped = false;
            continue;
        }
        switch (quoting) {
        case Quoting::None:
            if (c == '\\')
                escaped = true;
            else if (c == '\'')
                quoting = Quoting::Single;
            else if (c == '"')
                quoting = Quoting::Double;
            break;
        case Quoting::Single:
            if (c == '\'')
                quoting = Quoting::None;
            break;
        case Quoting::Double:
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                quoting = Quoting::None;
            break;
        }
    }
    return out;
}
