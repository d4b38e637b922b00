/*
 * Decodes the data part of server messages into records and rewrites two kinds of answer. Each
 * decoder first passes fits, then reads little-endian values and fixed-width texts at the offset
 * constants below. Fields past the fixed part are read only when dataLength reaches their end.
 * downgradeUaspInterfaces edits the control-transfer answer it is given in place, taking its
 * bounds from decodeControlTransferAck. repackIsoCompactAck allocates a new MSG_ISO_TRANSFER_ACK
 * and only reads its input. No state is kept between calls.
 */
#include "link/ServerMessageCodec.h"

#include "link/FrameCodec.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/WireText.h"

#include <cstdint>
#include <cstring>

namespace servermsg {

namespace {

bool fits(const MessageHeader& message, uint8_t type, uint32_t minData)
{
    // True only for the right type with at least minData data bytes. With minData 0 only the type
    // is checked, so those decoders must accept an empty body.
    return message.type() == type && message.dataLength() >= minData;
}

// Offsets in the data part of MSG_CONTROL_TRANSFER_ACK.
constexpr size_t kCtrlSetup = 0;
// The 8-byte USB setup packet comes first, then a 32-bit status and the actual length, and the IN
// data from byte 16.
constexpr size_t kCtrlStatus = 8;
constexpr size_t kCtrlActualLength = 12;
constexpr size_t kCtrlInData = 16;

// 0x80 is a standard device-to-host request addressed to the device. The request, descriptor-type
// and class values are the USB standard ones.
constexpr uint8_t kUsbDirInStandardDevice = 0x80;
constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6;
constexpr uint8_t USB_DT_CONFIG = 2;
constexpr uint8_t USB_DT_INTERFACE = 4;
constexpr uint8_t USB_CLASS_MASS_STORAGE = 8;
constexpr uint8_t USB_PR_UAS = 0x62;
constexpr uint8_t USB_PR_BULK = 0x50;

// Offsets in the data part of MSG_DEVICE_CHANGED.
constexpr size_t kDevIdVendor = 0;
// Fixed part: vendor at 4 and product at 68, each 64 bytes wide, and the nickname at 157-220. The
// single bytes 221-225 close it at 226 bytes, which is kDeviceChangedMinData.
constexpr size_t kDevIdProduct = 2;
constexpr size_t kDevVendor = 4;
constexpr size_t kDevProduct = 68;
constexpr size_t kDevNameWidth = 64;
constexpr size_t kDevAddress = 132;
constexpr size_t kDevState = 136;
constexpr size_t kDevBoundUuid = 137;
constexpr size_t kDevBoundIp = 153;
constexpr size_t kDevNickname = 157;
constexpr size_t kDevNumConfigurations = 221;
constexpr size_t kDevNumInterfaces = 222;
constexpr size_t kDevClass = 223;
constexpr size_t kDevSubclass = 224;
constexpr size_t kDevProtocol = 225;
constexpr size_t kDevClientId = 226;
// Optional tail: client id at 226-289, IPv6 from 290, serial at 306-433, hostname at 434-497 and
// the hide flag at 498. A full record needs 499 data bytes.
constexpr size_t kDevBoundIP6 = 290;
constexpr size_t kDevSerial = 306;
constexpr size_t kDevSerialWidth = 128;
constexpr size_t kDevBoundHostname = 434;
constexpr size_t kDevHideClientInfo = 498;

// Offsets in the data part of MSG_SERVER_CONFIG_CHANGED.
constexpr size_t kCfgServerName = 0;
// The name at 0-127 and the serial at 128-164 make the 165-byte fixed part; the Lumeno bytes from
// 169 are optional.
constexpr size_t kCfgServerNameWidth = 128;
constexpr size_t kCfgSerial = 128;
constexpr size_t kCfgSerialWidth = 37;
constexpr size_t kCfgLumenoAvailable = 169;
constexpr size_t kCfgLumenoEnabled = 170;
constexpr size_t kCfgLumenoId = 171;
constexpr size_t kCfgLumenoPin = 187;
constexpr size_t kCfgLumenoAuthorized = 191;

// MSG_SERVER_MESSAGE: the text follows 32 bytes that are not read.
constexpr size_t kServerMessageText = 32;

// MSG_ISO_TRANSFER_COMPACT_ACK: the packed size, 8 more bytes of the
// answer, then 12-byte packet descriptors.
constexpr size_t kIsoFixed = 12;
constexpr size_t kIsoDescriptor = 12;

// A text that runs from `offset` to the end of the data.
wxString restOfData(const MessageHeader& message, size_t offset, utf8text::Lines lines)
{
    // Every caller's fits check already ensures dataLength is at least offset, so the subtraction
    // cannot wrap.
    return wiretext::decode(message.data() + offset, message.dataLength() - offset, lines);
}

template <size_t N>
void copyBytes(std::array<uint8_t, N>& to, const uint8_t* from)
{
    // Copies exactly N bytes, the array's size. For optional fields, callers first check
    // dataLength against that same size.
    std::memcpy(to.data(), from, N);
}

}  // namespace

std::optional<UnbindAckEvent> decodeUnbindAck(const MessageHeader& message)
{
    if (!fits(message, MSG_UNBIND_ACK, 4))
        return std::nullopt;
    UnbindAckEvent ack;
    ack.address = message.address();
    // The status is read unsigned and reinterpreted, so 0xFFFFFFFF becomes -1.
    ack.status = static_cast<int32_t>(le::get32(message.data()));
    return ack;
}

std::optional<ControlTransferAck> decodeControlTransferAck(const MessageHeader& message)
{
    if (!fits(message, MSG_CONTROL_TRANSFER_ACK, kCtrlInData))
        return std::nullopt;
    const uint8_t* d = message.data();
    ControlTransferAck ack;
    ack.address = message.address();
    ack.bmRequestType = d[kCtrlSetup];
    ack.bRequest = d[kCtrlSetup + 1];
    // Setup fields in USB order: wValue, wIndex and wLength are 16-bit little-endian.
    ack.wValue = le::get16(d + kCtrlSetup + 2);
    ack.wIndex = le::get16(d + kCtrlSetup + 4);
    ack.wLength = le::get16(d + kCtrlSetup + 6);
    ack.status = static_cast<int32_t>(le::get32(d + kCtrlStatus));
    ack.actualLength = le::get32(d + kCtrlActualLength);
    return ack;
}

bool uaspRuleApplies(const ControlTransferAck& ack, bool massStorageDevice, bool uaspSupported)
{
    // The descriptor type is wValue's high byte, so 0x0200 matches and 0x0100 does not. Only a
    // non-negative status counts.
    return ack.status >= 0 && ack.bmRequestType == kUsbDirInStandardDevice &&
           ack.bRequest == USB_REQ_GET_DESCRIPTOR && (ack.wValue >> 8) == USB_DT_CONFIG && massStorageDevice &&
           !uaspSupported;
}

size_t downgradeUaspInterfaces(MessageHeader& message)
{
    std::optional<ControlTransferAck> ack = decodeControlTransferAck(message);
    if (!ack)
        return 0;
    // The decode above ensured at least 16 data bytes, so carried cannot wrap. With 40 bytes of IN
    // data, actualLength 32 gives limit 32, and actualLength 100 gives limit 40.
    const size_t carried = message.dataLength() - kCtrlInData;
    const size_t limit = ack->actualLength < carried ? ack->actualLength : carried;
    uint8_t* in = message.data() + kCtrlInData;
    size_t changed = 0;
    size_t offset = 0;
    // Each step advances by at least one byte, so the walk ends within
    // `limit` steps.
    while (offset + 1 < limit) {
        // Each descriptor starts with its length and type byte. In an interface descriptor, byte 5
        // is bInterfaceClass and byte 7 is bInterfaceProtocol.
        const uint8_t length = in[offset];
        if (length == 0)
            break;
        if (in[offset + 1] == USB_DT_INTERFACE) {
            // Byte 7 must lie inside limit before it is read or changed. An interface descriptor
            // at offset 9 needs a limit above 16.
            if (offset + 7 >= limit)
                break;
            if (in[offset + 5] == USB_CLASS_MASS_STORAGE && in[offset + 7] == USB_PR_UAS) {
                in[offset + 7] = USB_PR_BULK;
                ++changed;
            }
        }
        // Moves by the declared length even past limit; the loop condition then ends the walk.
        offset += length;
    }
    return changed;
}

std::optional<DeviceEvent> decodeDeviceChanged(const MessageHeader& message)
{
    if (!fits(message, MSG_DEVICE_CHANGED, kDeviceChangedMinData))
        return std::nullopt;
    const uint32_t length = message.dataLength();
    const uint8_t* d = message.data();
    DeviceEvent device;
    device.idVendor = le::get16(d + kDevIdVendor);
    device.idProduct = le::get16(d + kDevIdProduct);
    device.vendor = wiretext::decode(d + kDevVendor, kDevNameWidth);
    device.product = wiretext::decode(d + kDevProduct, kDevNameWidth);
    device.address = le::get32(d + kDevAddress);
    // 0x86 gives 2.
    device.state = d[kDevState] & 0x03;
    copyBytes(device.boundConnectionUUID, d + kDevBoundUuid);
    copyBytes(device.boundConnectionIp, d + kDevBoundIp);
    device.nickname = wiretext::decode(d + kDevNickname, kDevNameWidth);
    device.numConfigurations = d[kDevNumConfigurations];
    device.numInterfacesInFirstConfiguration = d[kDevNumInterfaces];
    device.firstInterfaceClass = d[kDevClass];
    device.firstInterfaceSubClass = d[kDevSubclass];
    device.firstInterfaceProtocol = d[kDevProtocol];

    // Each optional field needs its whole width: the client id needs 226 + 64 = 290 data bytes,
    // otherwise it keeps its default.
    if (length >= kDevClientId + kDevNameWidth)
        device.clientId = wiretext::decode(d + kDevClientId, kDevNameWidth);
    if (length >= kDevBoundIP6 + device.boundConnectionIp6.size())
        copyBytes(device.boundConnectionIp6, d + kDevBoundIP6);
    if (length >= kDevSerial + kDevSerialWidth)
        device.deviceSerial = wiretext::decode(d + kDevSerial, kDevSerialWidth);
    if (length >= kDevBoundHostname + kDevNameWidth)
        device.boundClientHostname = wiretext::decode(d + kDevBoundHostname, kDevNameWidth);
    if (length >= kDevHideClientInfo + 1)
        device.hideClientInfo = d[kDevHideClientInfo] != 0;
    return device;
}

std::optional<wxString> decodeServerMessageKey(const MessageHeader& message)
{
    if (!fits(message, MSG_SERVER_MESSAGE_KEY, 0))
        return std::nullopt;
    return restOfData(message, 0, utf8text::Lines::Single);
}

std::optional<BindAck> decodeBindAck(const MessageHeader& message)
{
    if (!fits(message, MSG_BIND_ACK, 4))
        return std::nullopt;
    BindAck ack;
    ack.address = message.address();
    ack.status = static_cast<int32_t>(le::get32(message.data()));
    return ack;
}

int32_t bindAckResult(int32_t status)
{
    // Statuses not listed, kBindStatusWaitUntilFree (-6) among them, map to 4.
    switch (status) {
    case 1: return 0;
    case -1: return 1;
    case -7: return 6;
    case -8: return 7;
    default: return 4;
    }
}

std::optional<ServerConfigChangedEvent> decodeServerConfigChanged(const MessageHeader& message)
{
    if (!fits(message, MSG_SERVER_CONFIG_CHANGED, kServerConfigChangedMinData))
        return std::nullopt;
    const uint32_t length = message.dataLength();
    const uint8_t* d = message.data();
    ServerConfigChangedEvent change;
    change.serverName = wiretext::decode(d + kCfgServerName, kCfgServerNameWidth);
    change.serverSerial = wiretext::decode(d + kCfgSerial, kCfgSerialWidth);
    // The available and enabled bytes at 169 and 170 lie before lumenoId, so this one check on the
    // id's end covers all three.
    if (length >= kCfgLumenoId + change.lumenoId.size()) {
        change.lumenoAvailable = d[kCfgLumenoAvailable] != 0;
        change.lumenoEnabled = d[kCfgLumenoEnabled] != 0;
        copyBytes(change.lumenoId, d + kCfgLumenoId);
    }
    // The pin and authorized byte form a second optional block, read only when the data reaches
    // byte 191.
    if (length >= kCfgLumenoAuthorized + 1) {
        copyBytes(change.lumenoPin, d + kCfgLumenoPin);
        change.lumenoAuthorized = d[kCfgLumenoAuthorized];
    }
    return change;
}

std::optional<wxString> decodeServerMessage(const MessageHeader& message)
{
    if (!fits(message, MSG_SERVER_MESSAGE, kServerMessageText))
        return std::nullopt;
    return restOfData(message, kServerMessageText, utf8text::Lines::Multi);
}

std::optional<int32_t> decodeSetPortPowerAck(const MessageHeader& message)
{
    if (!fits(message, MSG_SET_PORT_POWER_ACK, 4))
        return std::nullopt;
    return static_cast<int32_t>(le::get32(message.data()));
}

std::optional<StartServerAdminPayload> decodeStartServerAdminAck(const MessageHeader& message)
{
    // Bodies over INT32_MAX are refused so the int32_t cast keeps the value. A payload whose
    // length after setData differs from dataLength gives no value.
    if (!fits(message, MSG_START_SERVER_ADMIN_ACK, 0) || message.dataLength() > INT32_MAX)
        return std::nullopt;
    StartServerAdminPayload payload;
    payload.setData(message.data(), static_cast<int32_t>(message.dataLength()));
    if (payload.length != static_cast<int32_t>(message.dataLength()))
        return std::nullopt;
    return payload;
}

std::optional<RemoteExecResponse> decodeRemoteExecResponse(const MessageHeader& message)
{
    if (!fits(message, MSG_REMOTE_EXEC_RESPONSE, 0) || message.dataLength() > INT32_MAX)
        return std::nullopt;
    RemoteExecResponse response;
    response.setData(message.data(), static_cast<int32_t>(message.dataLength()));
    if (response.length != static_cast<int32_t>(message.dataLength()))
        return std::nullopt;
    return response;
}

std::optional<ListReverseClientsAckPayload> decodeListReverseClientsAck(const MessageHeader& message)
{
    if (!fits(message, MSG_LIST_REVERSE_CLIENTS_ACK, 0))
        return std::nullopt;
    ListReverseClientsAckPayload payload;
    payload.clients = restOfData(message, 0, utf8text::Lines::Multi);
    return payload;
}

std::optional<QualifiedAddressPayload> decodeUseDeviceRequest(const MessageHeader& message)
{
    if (!fits(message, MSG_USE_DEVICE_REQUEST, 0))
        return std::nullopt;
    QualifiedAddressPayload payload;
    payload.address = message.address();
    return payload;
}

std::optional<wxString> decodeServerText(const MessageHeader& message)
{
    if (!fits(message, MSG_SERVER_TEXT, 0))
        return std::nullopt;
    return restOfData(message, 0, utf8text::Lines::Multi);
}

std::optional<GetTimeInUseAckPayload> decodeTimeInUseAck(const MessageHeader& message)
{
    if (!fits(message, MSG_TIME_IN_USE_ACK, 8))
        return std::nullopt;
    GetTimeInUseAckPayload ack;
    ack.address = message.address();
    // Eight little-endian bytes, read unsigned and reinterpreted as signed.
    ack.timeInUse = static_cast<int64_t>(le::get64(message.data()));
    return ack;
}

MessagePtr repackIsoCompactAck(const MessageHeader& message)
{
    if (!fits(message, MSG_ISO_TRANSFER_COMPACT_ACK, kIsoFixed))
        return nullptr;
    const uint8_t* d = message.data();
    const uint64_t dataLength = message.dataLength();
    const int32_t packed = static_cast<int32_t>(le::get32(d));
    // packed must fit in the data after the 12 fixed bytes. A negative value is refused before the
    // unsigned compare.
    if (packed < 0 || static_cast<uint64_t>(packed) > dataLength - kIsoFixed)
        return nullptr;
    // The descriptors fill what is left after the fixed part and the packed data, which follows
    // them; the division drops bytes short of a whole descriptor. Example: two packets requesting
    // 100 bytes each, with 30 and 20 actual, give packed 50, dataLength 12 + 24 + 50 = 86, count 2
    // and descriptorsEnd 36.
    const uint64_t count = (dataLength - kIsoFixed - static_cast<uint64_t>(packed)) / kIsoDescriptor;
    const uint64_t descriptorsEnd = kIsoFixed + count * kIsoDescriptor;

    // Slot starts follow the requested lengths; the packed data must be the
    // actual lengths back to back, each within its slot.
    uint64_t slots = 0;
    uint64_t actualTotal = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* descriptor = d + kIsoFixed + i * kIsoDescriptor;
        const uint32_t length = le::get32(descriptor);
        const uint32_t actual = le::get32(descriptor + 4);
        if (actual > length)
            return nullptr;
        slots += length;
        actualTotal += actual;
        // Checked on every descriptor, so the sum of requested lengths is capped as it grows; in
        // the example slots ends at 200.
        if (MessageHeader::kSize + descriptorsEnd + slots > framecodec::kMaxMessageSize)
            return nullptr;
    }
    if (packed == 0) {
        // An OUT transfer's answer: the actual lengths count what the device
        // took, no data comes back, so there is nothing to spread.
        MessagePtr out = allocMessage(MSG_ISO_TRANSFER_ACK, static_cast<uint32_t>(descriptorsEnd));
        if (!out)
            return out;
        // Copies the header bytes before the data-length field, so the length set by allocMessage
        // stays. setType then replaces the copied type.
        std::memcpy(out->bytes(), message.bytes(), MessageHeader::kDataLengthOffset);
        out->setType(MSG_ISO_TRANSFER_ACK);
        std::memcpy(out->data(), d, descriptorsEnd);
        return out;
    }
    // The actual lengths must add up to packed: 30 + 20 = 50 passes, 30 + 19 does not.
    if (actualTotal != static_cast<uint64_t>(packed))
        return nullptr;

    // The data area spans every slot: 36 + 200 = 236 bytes in the example.
    MessagePtr out = allocMessage(MSG_ISO_TRANSFER_ACK, static_cast<uint32_t>(descriptorsEnd + slots));
    if (!out)
        return out;
    std::memcpy(out->bytes(), message.bytes(), MessageHeader::kDataLengthOffset);
    out->setType(MSG_ISO_TRANSFER_ACK);
    // Copies the descriptors and packed data as they arrived; the packets are then spread out in
    // place.
    std::memcpy(out->data(), d, descriptorsEnd + static_cast<uint64_t>(packed));

    // Last packet first, so no packet is overwritten before it has moved;
    // packet 0 already sits at its slot.
    uint8_t* area = out->data() + descriptorsEnd;
    uint64_t packedEnd = static_cast<uint64_t>(packed);
    uint64_t slotStart = slots;
    // In the example, packet 1 moves 20 bytes from area offset 30 to 100, then packet 0 moves 30
    // bytes from 0 to 0. slotStart never falls below packedEnd because each actual is at most its
    // length, and memmove handles the overlap.
    for (uint64_t i = count; i-- > 0;) {
        const uint8_t* descriptor = d + kIsoFixed + i * kIsoDescriptor;
        const uint32_t length = le::get32(descriptor);
        const uint32_t actual = le::get32(descriptor + 4);
        slotStart -= length;
        packedEnd -= actual;
        std::memmove(area + slotStart, area + packedEnd, actual);
    }
    return out;
}

}  // namespace servermsg
