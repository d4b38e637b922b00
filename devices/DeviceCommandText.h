#pragma once

#include <wx/string.h>

#include <cstdint>

// The free-form device command of the control interface: five port words
// (exact, case-sensitive), a hook setting (begins with ONCLIENT in any
// case), or a text for the server. Pure text work.
class DeviceCommandText {
public:
    enum class Kind { PowerCyclePort, ClaimPort, ReleasePort, PortOn, PortOff, ClientHook, ServerText };

    static Kind classify(const wxString& text);

    // A hook setting with "$VENDOR_ID$", "$PRODUCT_ID$" (four lowercase hex
    // digits), "$ADDRESS$" (decimal) and "$SERVER_SERIAL$" replaced. The
    // serial comes from the server: in the key it becomes one key segment,
    // in the command it is quoted for the shell context it lands in. False
    // (out untouched) when the command would need a serial holding a
    // character that no quoting keeps inert everywhere (` $ \ or a control
    // character).
    static bool fillHookSetting(const wxString& text, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                const wxString& serverSerial, wxString& out);
    // A text for the server: only the two ids are replaced.
    static wxString fillServerText(const wxString& text, uint16_t idVendor, uint16_t idProduct);

    // Replaces every placeholder in a shell command by the text, quoted for
    // where it stands: outside quotes as one single-quoted word, inside
    // single quotes with each ' as '\'', inside double quotes with \ " $ `
    // escaped. A backslash just before a placeholder is paired, so it
    // escapes nothing of the text.
    static wxString insertQuoted(const wxString& command, const wxString& placeholder, const wxString& text);
    static bool safeInCommand(const wxString& text);
};
