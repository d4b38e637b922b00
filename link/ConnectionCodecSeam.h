#pragma once

// The message-body codecs that the connection, its protocol handler and its
// request handlers call. Kept to one header so that the body layouts live in
// one place for these callers; every function is pure (no lock, no log).

#include "link/MessageHeader.h"

#include <wx/string.h>

#include <array>
#include <cstdint>

class DeviceEvent;
class ServerConfigChangedEvent;
class SetDeviceNicknamePayload;
class IgnoreDevicePayload;

namespace connseam {

// ---- login -----------------------------------------------------------------

// The fields of the server's login acknowledgement; those past the end of
// its data keep these defaults.
struct LoginAckFields {
    uint8_t protocolVersion = 0;
    wxString serverName;          // empty when the field begins with a zero byte
    wxString serverSerial;
    std::array<uint8_t, 16> connectionUUID{};
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    bool hasHostname = false;
    wxString hostname;
    bool hasInterfaceName = false;
    wxString interfaceName;
    bool hasLumeno = false;       // lumenoAvailable, lumenoEnabled, lumenoId
    bool lumenoAvailable = false;
    bool lumenoEnabled = false;
    std::array<uint8_t, 16> lumenoId{};
    bool hasLumenoPin = false;    // lumenoPin, lumenoAuthorized
    std::array<uint8_t, 4> lumenoPin{};
    uint8_t lumenoAuthorized = 0;
    bool uaspSupported = false;
};

// 161 bytes: user and host name, each cut to 63 bytes of the C library's
// multibyte text and zero-terminated; empty when not convertible.
MessagePtr buildLogin(const wxString& userName, const wxString& hostName);
// False when the data is shorter than the fixed part (up to byte 219).
bool parseLoginAck(const MessageHeader& message, LoginAckFields& out);

// ---- server messages ---------------------------------------------------------

bool decodeStatus32(const MessageHeader& message, int32_t& status);          // 7, 39, 49
bool decodeTimeInUse(const MessageHeader& message, int64_t& timeInUse);      // 82
// The device record fields of MSG_DEVICE_CHANGED (connection fields untouched).
bool decodeDeviceChanged(const MessageHeader& message, DeviceEvent& out);
// connectionId is left to the caller.
bool decodeServerConfigChanged(const MessageHeader& message, ServerConfigChangedEvent& out);
// A zero-terminated text starting at the given message offset (33 or 65).
bool decodeText(const MessageHeader& message, size_t offset, wxString& out);

struct CtrlTransferAck {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
};
bool decodeCtrlTransferAck(const MessageHeader& message, CtrlTransferAck& out);
// Changes every interface of class 8 with protocol 0x62 in the IN data of a
// configuration descriptor answer to protocol 0x50; returns how many.
int downgradeUaspInterfaces(MessageHeader& message, uint32_t actualLength);
// Rebuilds a compact isochronous answer in the layout of MSG_ISO_TRANSFER_ACK.
// False (message left as it was) when its sizes do not add up.
bool repackIsoCompactAck(MessagePtr& message);

// ---- requests to the server ----------------------------------------------------

// Header only, with the given address (0 for none).
MessagePtr buildHeaderOnly(uint8_t type, uint32_t address);
MessagePtr buildSetPortPower(uint32_t address, uint8_t state);
MessagePtr buildToggleLumeno(bool on);
MessagePtr buildRenameServer(const wxString& serverName);
// UTF-8 text followed by one zero byte (47, 80, 62, 63).
MessagePtr buildTerminatedText(uint8_t type, const wxString& text);
MessagePtr buildOpaque(uint8_t type, const uint8_t* data, int32_t length);
MessagePtr buildDevicePassword(uint32_t address, const wxString& text);
MessagePtr buildSetDeviceNickname(const SetDeviceNicknamePayload& payload);
MessagePtr buildIgnoreDevice(const IgnoreDevicePayload& payload);

}  // namespace connseam
