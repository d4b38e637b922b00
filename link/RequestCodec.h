#pragma once

#include "link/MessageHeader.h"

#include <wx/string.h>

#include <cstdint>

// Client-to-server requests. Every message is zero-filled; only `type`,
// `dataLength` where there is data and `address` where named are set. Texts
// travel as UTF-8; a text that cannot be converted travels empty. Each
// builder returns null only when memory cannot be had.
namespace requestcodec {

// Header-only requests naming one device.
MessagePtr buildUseDevice(uint32_t address);
MessagePtr buildStopUsingDevice(uint32_t address);
MessagePtr buildClaimPort(uint32_t address);
MessagePtr buildReleasePort(uint32_t address);
MessagePtr buildGetTimeInUse(uint32_t address);

// Header-only requests.
MessagePtr buildDeviceQuery();
MessagePtr buildStartServerAdmin();
MessagePtr buildListReverseClients();

// MSG_SET_PORT_POWER: the state (1 on, 0 off) as 32 bits.
MessagePtr buildSetPortPower(uint32_t address, uint8_t state);

// MSG_TOGGLE_LUMENO: one byte, 1 for on.
MessagePtr buildToggleLumeno(bool on);

// MSG_RENAME_SERVER: the name without a terminating zero.
MessagePtr buildRenameServer(const wxString& serverName);

// MSG_CUSTOM_EVENT and MSG_DEVICE_TEXT: the text and a terminating zero.
MessagePtr buildCustomEvent(const wxString& text);
MessagePtr buildDeviceText(const wxString& text);

// MSG_ADD_REVERSE_CLIENT or MSG_REMOVE_REVERSE_CLIENT: "host:port" and a
// terminating zero.
MessagePtr buildReverseClient(bool add, const wxString& clientHost, uint32_t clientPort);

// MSG_ENCRYPTED_REQUEST (or MSG_ENCRYPTED_REQUEST_ALT): the bytes as they
// are; no bytes or a length below 1 give an empty body.
MessagePtr buildEncryptedRequest(bool alt, const uint8_t* data, int32_t length);

// MSG_DEVICE_PASSWORD: the text is cut at its first backslash; the part after
// it travels as 32 lowercase hex digits of its MD5 digest, the part before it
// in clear after the digits. Without a backslash all of it is hashed.
MessagePtr buildDevicePassword(uint32_t address, const wxString& text);

// MSG_SET_DEVICE_NICKNAME: ids, address, the nickname cut to 63 bytes and the
// serial cut to 127 bytes, each in a zero-padded field.
MessagePtr buildSetDeviceNickname(uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                  const wxString& nickname, const wxString& deviceSerial);

// MSG_IGNORE_DEVICE: ids, the qualify flag and, when qualified, the serial
// cut to 127 bytes.
MessagePtr buildIgnoreDevice(uint16_t idVendor, uint16_t idProduct, bool qualifyBySerial,
                             const wxString& deviceSerial);

// Servers from 2.4.3 on know MSG_IGNORE_DEVICE.
bool serverSupportsIgnoreDevice(uint8_t major, uint8_t minor, uint8_t revision);

// The text shown instead when the server is older.
wxString ignoreDeviceRefusalText(uint8_t major, uint8_t minor, uint8_t revision);

}  // namespace requestcodec
