#pragma once

#include <cstdint>

// Type byte of every message the simulated server reads or writes.
namespace simserver {
namespace msg {

// Client to server.
constexpr uint8_t kLogin = 0;
constexpr uint8_t kClientReady = 9;
constexpr uint8_t kPing = 10;
constexpr uint8_t kControlTransfer = 13;
constexpr uint8_t kTimeAnswer = 15;
constexpr uint8_t kBulkIntTransfer = 18;
constexpr uint8_t kUseDevice = 25;
constexpr uint8_t kClearHalt = 26;
constexpr uint8_t kCancelEndpoint = 30;
constexpr uint8_t kStopUsingDevice = 35;
constexpr uint8_t kIsoTransfer = 36;
constexpr uint8_t kRenameServer = 40;
constexpr uint8_t kSetDeviceNickname = 42;
constexpr uint8_t kSetServerDebugLevel = 46;
constexpr uint8_t kCustomEvent = 47;
constexpr uint8_t kSetPortPower = 48;
constexpr uint8_t kStartServerAdmin = 54;
constexpr uint8_t kEncryptedRequest = 56;
constexpr uint8_t kIgnoreDevice = 61;
constexpr uint8_t kAddReverseClient = 62;
constexpr uint8_t kRemoveReverseClient = 63;
constexpr uint8_t kListReverseClients = 64;
constexpr uint8_t kDevicePassword = 66;
constexpr uint8_t kEncryptedRequestAlt = 69;
constexpr uint8_t kToggleLumeno = 75;
constexpr uint8_t kIsoTransferCompact = 77;
constexpr uint8_t kDeviceQuery = 78;
constexpr uint8_t kDeviceText = 80;
constexpr uint8_t kGetTimeInUse = 81;
constexpr uint8_t kClaimPort = 83;
constexpr uint8_t kReleasePort = 84;

// Server to client.
constexpr uint8_t kLoginAck = 1;
constexpr uint8_t kUnbindAck = 7;
constexpr uint8_t kPingAnswer = 11;
constexpr uint8_t kTimeRequest = 12;
constexpr uint8_t kControlTransferAck = 14;
constexpr uint8_t kDeviceChanged = 16;
constexpr uint8_t kBulkIntTransferAck = 19;
constexpr uint8_t kServerMessageKey = 24;
constexpr uint8_t kClearHaltAck = 27;
constexpr uint8_t kCancelEndpointAck = 31;
constexpr uint8_t kIsoTransferAck = 37;
constexpr uint8_t kBindAck = 39;
constexpr uint8_t kServerConfigChanged = 41;
constexpr uint8_t kServerMessage = 45;
constexpr uint8_t kSetPortPowerAck = 49;
constexpr uint8_t kStartServerAdminAck = 55;
constexpr uint8_t kRemoteExecResponse = 57;
constexpr uint8_t kListReverseClientsAck = 65;
constexpr uint8_t kUseDeviceRequest = 67;
constexpr uint8_t kIsoTransferCompactAck = 76;
constexpr uint8_t kServerText = 79;
constexpr uint8_t kTimeInUseAck = 82;

}  // namespace msg
}  // namespace simserver

namespace simserver {

// Status of MSG_BIND_ACK as the client reads it.
namespace bindstatus {
constexpr int32_t kBound = 1;
constexpr int32_t kError = -1;
constexpr int32_t kNotAuthorised = -2;   // any status the client does not know
constexpr int32_t kInUse = -6;           // the client waits until the device is free
constexpr int32_t kPasswordNeeded = -7;
constexpr int32_t kWrongPassword = -8;
}  // namespace bindstatus

// Status of MSG_UNBIND_ACK.
namespace unbindstatus {
constexpr int32_t kReleased = 0;
constexpr int32_t kTakenAway = 2;   // sent unasked: the device was taken from this client
constexpr int32_t kRefused = -1;
}  // namespace unbindstatus

}  // namespace simserver
