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
    // serial comes from the server: in the key it becomes one key segment;
    // in the command it goes in as it stands, and only when plainText holds
    // for it, since no quoting is inert in every shell context (command
    // substitution inside double quotes undoes it). Otherwise false, with
    // out holding the setting's key alone (to name the hook refused).
    static bool fillHookSetting(const wxString& text, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                const wxString& serverSerial, wxString& out);
    // A text for the server: only the two ids are replaced.
    static wxString fillServerText(const wxString& text, uint16_t idVendor, uint16_t idProduct);

    // Letters, digits, ".", "-", "_" and ":" only: characters no shell
    // treats specially anywhere. The empty text holds.
    static bool plainText(const wxString& text);
};
