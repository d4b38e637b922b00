/*
 * Turns one CMD_SUBMIT or CMD_UNLINK from vhci_hcd into the server message to send and the state
 * to keep. translateCmdSubmit checks the header against the body read, answers SET_ADDRESS itself,
 * then picks a builder: control or clear-halt on endpoint 0, and isochronous or bulk/interrupt by
 * the endpoint type code elsewhere. Each builder allocates through newTransfer and writes
 * little-endian fields from byte 33 of the message, with the OUT data last.
 */
#include "usbip/RequestTranslation.h"

#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/SetupPacket.h"

#include <algorithm>
#include <cstring>

namespace {

// Endpoint number with the direction in bit 7: endpoint 2 with direction 1 (IN) gives 0x82, and
// with direction 0 (OUT) gives 0x02.
uint32_t endpointWord(uint32_t ep, uint32_t direction)
{
    return ep | (direction << 7);
}

// `filled`: the caller writes every data byte, so none is cleared first.
MessagePtr newTransfer(uint8_t type, uint32_t timeoutMs, uint64_t requestHandle, uint32_t address,
                       size_t dataLength, bool filled = false)
{
    MessagePtr m = filled ? allocMessageUncleared(type, static_cast<uint32_t>(dataLength))
                          : allocMessage(type, static_cast<uint32_t>(dataLength));
    if (m) {
        m->setTimeoutMs(timeoutMs);
        m->setRequestHandle(requestHandle);
        m->setAddress(address);
    }
    return m;
}

void copyOut(uint8_t* to, const uint8_t* outData, size_t outLength)
{
    if (outLength != 0)
        std::memcpy(to, outData, outLength);
}

MessagePtr buildControl(const UsbipHeader& h, const uint8_t* outData, size_t outLength, uint32_t address)
{
    // The body has 16 bytes before the data: a zero word at 33, the flags word at 37 and the 8
    // setup bytes at 41, so the data starts at 49. Every byte is written, so the allocation is
    // left uncleared.
    MessagePtr m = newTransfer(MSG_CONTROL_TRANSFER, kTransferTimeoutMs, h.seqnum, address, 16 + outLength, true);
    if (!m)
        return m;
    uint8_t* b = m->bytes();
    le::put32(b + 33, 0);
    le::put32(b + 37, mapTransferFlags(h.transferFlags));
    std::copy(h.setup.begin(), h.setup.end(), b + 41);
    copyOut(b + 49, outData, outLength);
    return m;
}

MessagePtr buildClearHalt(const UsbipHeader& h, uint32_t address)
{
    // Zero time-out; the 4-byte body is the setup packet's wIndex, which for
    // CLEAR_FEATURE(ENDPOINT_HALT) names the halted endpoint.
    MessagePtr m = newTransfer(MSG_CLEAR_HALT, 0, h.seqnum, address, 4);
    if (m)
        le::put32(m->bytes() + 33, setup::wIndex(h.setup));
    return m;
}

MessagePtr buildBulkInt(const UsbipHeader& h, uint8_t code, const uint8_t* outData, size_t outLength,
                        uint32_t address)
{
    // The body has 13 bytes before the data: the endpoint word at 33, one flags byte at 37, the
    // type code at 38 and the requested length at 42, so the OUT data starts at 46.
    MessagePtr m = newTransfer(MSG_BULK_INT_TRANSFER, kTransferTimeoutMs, h.seqnum, address, 13 + outLength, true);
    if (!m)
        return m;
    uint8_t* b = m->bytes();
    le::put32(b + 33, endpointWord(h.ep, h.direction));
    b[37] = mapTransferFlags(h.transferFlags);
    le::put32(b + 38, code);
    le::put32(b + 42, static_cast<uint32_t>(h.transferBufferLength));
    copyOut(b + 46, outData, outLength);
    return m;
}

MessagePtr buildIso(const UsbipHeader& h, const std::vector<UsbipIsoDescriptor>& iso, const uint8_t* outData,
                    size_t outLength, uint32_t address)
{
    const size_t n = iso.size();
    // There are 17 fixed bytes, then 12 per packet, then the OUT data: with 2 packets the data
    // begins at 50 + 24 = 74. The allocation is cleared, so each descriptor's unwritten words stay
    // 0.
    MessagePtr m = newTransfer(MSG_ISO_TRANSFER, 0, h.seqnum, address, 17 + 12 * n + outLength);
    if (!m)
        return m;
    uint8_t* b = m->bytes();
    le::put32(b + 33, endpointWord(h.ep, h.direction));
    b[37] = mapTransferFlags(h.transferFlags);
    le::put32(b + 38, static_cast<uint32_t>(h.transferBufferLength));
    le::put32(b + 42, static_cast<uint32_t>(h.startFrame));
    le::put32(b + 46, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i)
        le::put32(b + 50 + 12 * i, iso[i].length);  // actual length and status stay 0
    copyOut(b + 50 + 12 * n, outData, outLength);
    return m;
}

}  // namespace

bool needsEndpointType(const UsbipHeader& header)
{
    return header.ep != 0;
}

uint8_t mapTransferFlags(uint32_t usbipFlags)
{
    // Only USB/IP bits 0 and 1 survive, each moved up by one: 0x203 gives 3 << 1 = 6.
    return static_cast<uint8_t>((usbipFlags & 3) << 1);
}

SubmitTranslation translateCmdSubmit(const UsbipHeader& h, const uint8_t* outData, size_t outLength,
                                     const std::vector<UsbipIsoDescriptor>& isoDescriptors,
                                     const std::optional<DeviceTarget>& target,
                                     std::optional<uint8_t> endpointTypeCode)
{
    SubmitTranslation t;
    const SubmitBody body = submitBody(h);
    // Reject when the header fails submitBody, or when the body read from the stream does not
    // match its lengths and packet count.
    if (h.command != USBIP_CMD_SUBMIT || body.error != SubmitBodyError::None || body.outLength != outLength ||
        (outLength != 0 && outData == nullptr) || body.packetCount != isoDescriptors.size()) {
        t.action = SubmitAction::Reject;
        return t;
    }

    // Checked before the target, so SET_ADDRESS is answered even when the slot holds no device.
    if (h.ep == 0 && setup::isSetAddress(h.setup)) {
        UsbipHeader answer = makeRetSubmit(h);
        t.localAnswer = buildUsbipHeader(answer);
        t.action = SubmitAction::AnswerLocally;
        return t;
    }
    if (!target)
        return t;  // a free slot (or a full table): nothing to send it to

    bool iso = false;
    if (h.ep == 0) {
        t.message = setup::isClearEndpointHalt(h.setup) ? buildClearHalt(h, target->address)
                                                        : buildControl(h, outData, outLength, target->address);
    } else {
        // An unknown endpoint type, like an unmatched type code below, leaves the action at Drop.
        if (!endpointTypeCode)
            return t;
        switch (*endpointTypeCode) {
        case kEndpointTypeIsochronous:
            iso = true;
            t.message = buildIso(h, isoDescriptors, outData, outLength, target->address);
            break;
        case kEndpointTypeInterrupt:
        case kEndpointTypeBulk:
            t.message = buildBulkInt(h, *endpointTypeCode, outData, outLength, target->address);
            break;
        default:
            return t;
        }
    }
    if (!t.message)
        return t;  // no memory: the kernel's own time-out applies
    // Only a built message is recorded; a non-isochronous request keeps no packet count, whatever
    // the header carried.
    t.pending = PendingRequest(h, target->address);
    if (iso)
        t.pending.isoDescriptors = isoDescriptors;
    else
        t.pending.numberOfPackets = 0;
    t.action = SubmitAction::Forward;
    return t;
}

UnlinkTranslation translateCmdUnlink(const UsbipHeader& unlink, const PendingRequest& unlinked,
                                     const std::optional<DeviceTarget>& target)
{
    UnlinkTranslation t;
    if (target) {
        t.cancel = newTransfer(MSG_CANCEL_ENDPOINT, 0, 0, target->address, 4);
        if (t.cancel)
            le::put32(t.cancel->bytes() + 33, endpointWord(unlinked.ep, unlinked.direction));
    }
    // Built whether or not a cancel was made or allocated, so a RET_UNLINK is returned in every
    // case.
    t.retUnlink = buildUsbipHeader(makeRetUnlink(unlink, unlinked.direction, unlinked.ep));
    return t;
}
