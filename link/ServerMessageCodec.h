#pragma once

#include "core/DeviceEvent.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/StartServerAdminPayload.h"
#include "core/UnbindAckEvent.h"
#include "link/MessageHeader.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>

// Bodies of the messages a server sends to a logged-in client. Each decoder
// checks the type byte and every length against dataLength before it reads;
// a message of another type or too short for its fixed part gives no value.
// Records come back with the message's fields only: the caller adds its
// connection's id, names and UUID.
namespace servermsg {

// Data bytes of a device record up to firstInterfaceProtocol.
constexpr uint32_t kDeviceChangedMinData = 226;
// Data bytes of a configuration change up to the end of serverSerial.
constexpr uint32_t kServerConfigChangedMinData = 165;

// MSG_UNBIND_ACK: address and status (negative: the server kept the device).
std::optional<UnbindAckEvent> decodeUnbindAck(const MessageHeader& message);

// MSG_CONTROL_TRANSFER_ACK, the fields the mass-storage rule looks at.
struct ControlTransferAck {
    uint32_t address = 0;
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    int32_t status = 0;
    uint32_t actualLength = 0;
};
std::optional<ControlTransferAck> decodeControlTransferAck(const MessageHeader& message);

// A successful GET_DESCRIPTOR answer for a configuration descriptor of a
// mass-storage device whose server cannot carry USB attached SCSI.
bool uaspRuleApplies(const ControlTransferAck& ack, bool massStorageDevice, bool uaspSupported);

// Turns every USB attached SCSI interface (class 8, protocol 0x62) in the IN
// data into bulk-only transport (protocol 0x50), so the kernel binds the
// driver such a server can carry. Walks no further than the actual length or
// the data the message holds, and stops at a descriptor length of 0.
// Returns the number of interfaces changed.
size_t downgradeUaspInterfaces(MessageHeader& message);

// MSG_DEVICE_CHANGED: the device record; fields beyond the fixed part only
// when dataLength reaches them. `state` keeps the two low bits.
std::optional<DeviceEvent> decodeDeviceChanged(const MessageHeader& message);

// MSG_SERVER_MESSAGE_KEY: the language key.
std::optional<wxString> decodeServerMessageKey(const MessageHeader& message);

// MSG_BIND_ACK: address and status; the device record after them is the
// client driver's.
struct BindAck {
    uint32_t address = 0;
    int32_t status = 0;
};
std::optional<BindAck> decodeBindAck(const MessageHeader& message);

// The status that asks the client to wait until the device is free.
constexpr int32_t kBindStatusWaitUntilFree = -6;
// BindAckEvent's result for a status: 1 -> 0, -1 -> 1, -7 -> 6, -8 -> 7,
// anything else -> 4.
int32_t bindAckResult(int32_t status);

// MSG_SERVER_CONFIG_CHANGED: the name, serial and Lumeno fields (absent 0).
std::optional<ServerConfigChangedEvent> decodeServerConfigChanged(const MessageHeader& message);

// MSG_SERVER_MESSAGE: the text from byte 65.
std::optional<wxString> decodeServerMessage(const MessageHeader& message);

// MSG_SET_PORT_POWER_ACK: the server's result.
std::optional<int32_t> decodeSetPortPowerAck(const MessageHeader& message);

// MSG_START_SERVER_ADMIN_ACK and MSG_REMOTE_EXEC_RESPONSE: a copy of the
// data bytes.
std::optional<StartServerAdminPayload> decodeStartServerAdminAck(const MessageHeader& message);
std::optional<RemoteExecResponse> decodeRemoteExecResponse(const MessageHeader& message);

// MSG_LIST_REVERSE_CLIENTS_ACK: `clients` as the server wrote it.
std::optional<ListReverseClientsAckPayload> decodeListReverseClientsAck(const MessageHeader& message);

// MSG_USE_DEVICE_REQUEST: the device the server asks this client to use.
std::optional<QualifiedAddressPayload> decodeUseDeviceRequest(const MessageHeader& message);

// MSG_SERVER_TEXT: the text.
std::optional<wxString> decodeServerText(const MessageHeader& message);

// MSG_TIME_IN_USE_ACK: address and time in use.
std::optional<GetTimeInUseAckPayload> decodeTimeInUseAck(const MessageHeader& message);

// MSG_ISO_TRANSFER_COMPACT_ACK rebuilt as MSG_ISO_TRANSFER_ACK: each
// packet's data moved to the start of a slot as long as its requested
// length. An answer without packet data (P = 0, as for an OUT transfer) keeps
// its descriptors and gets no data area. Null when the packet sizes do not
// describe the message (data lengths that do not add up to a packed size
// other than 0, a packet longer than its slot, a result over the largest
// message) or memory is short.
MessagePtr repackIsoCompactAck(const MessageHeader& message);

}  // namespace servermsg
