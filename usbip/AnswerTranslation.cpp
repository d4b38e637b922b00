/*
 * Turns a server's answer to a transfer request into a RetSubmit for the kernel, keeping the IN
 * data as offset spans into that answer rather than copying it. translateAnswer fills the header
 * from the pending request and dispatches on the answer type: control and bulk/interrupt answers
 * go through fillTransfer, and isochronous ones go through translateIso, which asks isoDataLayout
 * where each packet's bytes sit. Because the spans point into the answer, RetSubmit::bytes needs
 * the same answer message the RetSubmit was built from. A compact isochronous answer falls to the
 * default case of translateAnswer, so it must first be turned into an ordinary one by
 * rebuildCompactIsoAck. retPieceAt and retSendFailureFormat choose the log line when writing a
 * RetSubmit stops partway.
 */
#include "usbip/AnswerTranslation.h"

#include "link/FrameCodec.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/ServerMessageCodec.h"
#include "usbip/SetupPacket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The isochronous fixed part starts at byte 33, so the packet records begin at 33 + 12 = 45
// (kIsoPacketsAt).
constexpr size_t kIsoFixed = 12;         // result, error count, start frame
constexpr size_t kIsoPacketSize = 12;   // length, actual length, status
constexpr size_t kIsoPacketsAt = 45;

// Reads a signed 32-bit little-endian value; negative results and statuses travel this way.
int32_t s32(const MessageHeader& m, size_t at)
{
    return static_cast<int32_t>(le::get32(m.bytes() + at));
}

// Zero-length runs are dropped. A run that starts where the last one ends is merged into it:
// (49,10) followed by (59,5) becomes (49,15).
void addSpan(std::vector<DataSpan>& spans, size_t offset, size_t length)
{
    if (length == 0)
        return;
    if (!spans.empty() && spans.back().offset + spans.back().length == offset)
        spans.back().length += length;
    else
        spans.push_back({offset, length});
}

// Bulk, interrupt and control answers: `status`, a claimed actual length and
// the IN data from byte `dataAt`.
void fillTransfer(RetSubmit& ret, const PendingRequest& req, const MessageHeader& answer, int32_t status,
                  int64_t claimed, size_t dataAt)
{
    // A negative request length counts as 0, and so does a negative claimed length on the next
    // line. A failed bulk result is therefore never taken as a length.
    const uint64_t wanted = static_cast<uint64_t>(std::max<int32_t>(req.transferBufferLength, 0));
    uint64_t actual = static_cast<uint64_t>(std::max<int64_t>(claimed, 0));
    if (req.direction == USBIP_DIR_IN) {
        // Refuses to pass on any data at all. The overflow status replaces the server's status,
        // and transferBufferLength keeps its default.
        if (actual > wanted) {
            // The kernel would take more bytes than its buffer holds as a
            // broken stream; a USB device that does this babbles.
            ret.header.transferFlags = static_cast<uint32_t>(kAnswerStatusOverflow);
            return;
        }
        // The claim is also capped by the bytes actually present after dataAt, so a short message
        // yields a shorter actual length rather than an out-of-range span.
        const size_t held = answer.size() > dataAt ? answer.size() - dataAt : 0;
        actual = std::min<uint64_t>(actual, held);
        addSpan(ret.data, dataAt, static_cast<size_t>(actual));
    } else {
        // OUT data never travels back, so the actual length is only capped by what was sent.
        actual = std::min(actual, wanted);
    }
    ret.header.transferFlags = static_cast<uint32_t>(status);
    ret.header.transferBufferLength = static_cast<int32_t>(actual);
}

// The result keeps the kernel's own packet offsets and lengths. Only status and actual length come
// from the server.
void translateIso(RetSubmit& ret, const PendingRequest& req, const MessageHeader& answer)
{
    const std::vector<UsbipIsoDescriptor>& kernel = req.isoDescriptors;
    const size_t n = kernel.size();
    std::vector<UsbipIsoDescriptor> out(kernel.size());
    for (size_t i = 0; i < n; ++i) {
        out[i].offset = kernel[i].offset;
        out[i].length = kernel[i].length;
    }
    ret.header.numberOfPackets = static_cast<int32_t>(n);

    const uint64_t dataLength = answer.dataLength();
    // Too short to hold the fixed part and one 12-byte record per request packet. Every packet
    // then gets the malformed status with an actual length of 0, and no data is sent.
    if (dataLength < kIsoFixed + kIsoPacketSize * static_cast<uint64_t>(n)) {
        ret.header.transferFlags = static_cast<uint32_t>(kAnswerStatusMalformed);
        for (UsbipIsoDescriptor& d : out)
            d.status = kAnswerStatusMalformed;
        ret.isoDescriptors = buildIsoDescriptors(out);
        return;
    }
    const int32_t result = s32(answer, 33);
    ret.header.interval = s32(answer, 37);  // error count
    ret.header.startFrame = s32(answer, 41);

    const uint8_t* packets = answer.bytes() + kIsoPacketsAt;
    const size_t areaStart = kIsoPacketsAt + kIsoPacketSize * n;
    const size_t areaEnd = answer.size();
    // The layout decides how the cursor advances. Take 2 packets with slot lengths 8 and 8 and
    // claimed lengths 3 and 8, and areaStart 45 + 24 = 69. With Slots, packet 1 starts at 69 + 8 =
    // 77. With BackToBack, it starts at 69 + 3 = 72, and its span merges with packet 0's.
    const bool slots = isoDataLayout(answer, n) == IsoDataLayout::Slots;
    const bool in = req.direction == USBIP_DIR_IN;
    uint64_t budget = static_cast<uint64_t>(std::max<int32_t>(req.transferBufferLength, 0));
    uint64_t cursor = 0;  // where the next packet starts in the data area
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = packets + kIsoPacketSize * i;
        const uint32_t slotLength = le::get32(p);
        const uint32_t claimed = le::get32(p + 4);
        out[i].status = static_cast<int32_t>(le::get32(p + 8));
        // A failed overall result skips data but still keeps each packet's server status.
        if (result < 0)
            continue;  // no data: every packet's actual length stays 0

        const uint64_t start = cursor;
        // The cursor moves by the full slot or claim, even when less is taken, so later packets
        // stay at their true positions.
        cursor += slots ? slotLength : claimed;
        // The take is bounded by the server's claim, the kernel's packet length, the request bytes
        // still unused, and in slots by the slot length.
        uint64_t take = std::min<uint64_t>({claimed, kernel[i].length, budget});
        if (slots)
            take = std::min<uint64_t>(take, slotLength);
        // Cut by the request's limits counts as overflow. Cut only by the bytes the message holds
        // counts as malformed (below).
        bool overflow = take < claimed;
        if (in) {
            const uint64_t from = areaStart + start;
            const uint64_t held = from < areaEnd ? areaEnd - from : 0;
            if (take > held) {
                take = held;
                overflow = false;
            }
            addSpan(ret.data, static_cast<size_t>(from), static_cast<size_t>(take));
        }
        // A server error status is kept. Only a packet the server reported as fine gets the
        // bridge's status.
        if (take < claimed && out[i].status == 0)
            out[i].status = overflow ? kAnswerStatusOverflow : kAnswerStatusMalformed;
        out[i].actualLength = static_cast<uint32_t>(take);
        budget -= take;
        total += take;
    }
    // The sum of the per-packet takes becomes the actual length, so the header agrees with the
    // spans and the descriptors.
    ret.header.transferFlags = static_cast<uint32_t>(result < 0 ? result : 0);
    ret.header.transferBufferLength = static_cast<int32_t>(total);
    ret.isoDescriptors = buildIsoDescriptors(out);
}

}  // namespace

size_t RetSubmit::dataLength() const
{
    size_t total = 0;
    for (const DataSpan& s : data)
        total += s.length;
    return total;
}

std::vector<uint8_t> RetSubmit::bytes(const MessageHeader& answer) const
{
    std::vector<uint8_t> out;
    const auto head = headerBytes();
    out.insert(out.end(), head.begin(), head.end());
    for (const DataSpan& s : data) {
        // Stops at the first span that lies outside the given answer. Data and descriptors after
        // it are still appended, but not that span's bytes.
        if (s.offset > answer.size() || s.length > answer.size() - s.offset)
            break;  // spans come from this answer; a foreign one is not read
        out.insert(out.end(), answer.bytes() + s.offset, answer.bytes() + s.offset + s.length);
    }
    out.insert(out.end(), isoDescriptors.begin(), isoDescriptors.end());
    return out;
}

bool cancelledWithoutData(const MessageHeader& answer)
{
    // Applies only to bulk/interrupt answers large enough to hold the result at offset 33.
    if (answer.type() != MSG_BULK_INT_TRANSFER_ACK || answer.dataLength() < 4)
        return false;
    const int32_t result = s32(answer, 33);
    return result == -ECONNRESET || result == -ENOENT;
}

IsoDataLayout isoDataLayout(const MessageHeader& answer, size_t packetCount)
{
    const uint64_t dataLength = answer.dataLength();
    const uint64_t fixed = kIsoFixed + kIsoPacketSize * static_cast<uint64_t>(packetCount);
    if (dataLength < fixed)
        return IsoDataLayout::BackToBack;
    uint64_t slotSum = 0;
    uint64_t actualSum = 0;
    for (size_t i = 0; i < packetCount; ++i) {
        const uint8_t* p = answer.bytes() + kIsoPacketsAt + kIsoPacketSize * i;
        slotSum += le::get32(p);
        actualSum += le::get32(p + 4);
    }
    // Both sums are 64-bit, so thousands of 32-bit lengths cannot wrap. A tie, where the area
    // equals both sums, is read as BackToBack.
    const uint64_t area = dataLength - fixed;
    // When both readings fit, they agree for every complete packet.
    return (area == slotSum && area != actualSum) ? IsoDataLayout::Slots : IsoDataLayout::BackToBack;
}

AnswerTranslation translateAnswer(const PendingRequest& req, const MessageHeader& answer)
{
    AnswerTranslation t;
    RetSubmit& ret = t.ret;
    ret.header.command = USBIP_RET_SUBMIT;
    ret.header.seqnum = req.seqnum;
    ret.header.devid = req.devid;
    ret.header.direction = req.direction;
    ret.header.ep = req.ep;
    const uint32_t dataLength = answer.dataLength();

    switch (answer.type()) {
    case MSG_CONTROL_TRANSFER_ACK: {
        // Control answers need 16 data bytes: the status at 41, the claimed length at 45, and data
        // from 49. A shorter one is still sent as a malformed answer with no data.
        if (dataLength < 16) {
            ret.header.transferFlags = static_cast<uint32_t>(kAnswerStatusMalformed);
            break;
        }
        const int32_t status = s32(answer, 41);
        fillTransfer(ret, req, answer, status, le::get32(answer.bytes() + 45), 49);
        // The header status is checked too, because fillTransfer may have replaced a good status
        // with overflow. Only then does the request's setup decide the new configuration.
        if (status == 0 && ret.header.status() == 0)
            t.newConfiguration = setup::setConfigurationValue(req.setup);
        break;
    }
    case MSG_BULK_INT_TRANSFER_ACK: {
        if (dataLength < 4) {
            ret.header.transferFlags = static_cast<uint32_t>(kAnswerStatusMalformed);
            break;
        }
        const int32_t result = s32(answer, 33);
        // A non-negative result is the claimed length with status 0. A negative one is the status,
        // and fillTransfer treats it as length 0.
        fillTransfer(ret, req, answer, result < 0 ? result : 0, result, 37);
        break;
    }
    case MSG_CLEAR_HALT_ACK:
        ret.header.transferFlags =
            static_cast<uint32_t>(dataLength < 4 ? kAnswerStatusMalformed : s32(answer, 33));
        break;
    case MSG_ISO_TRANSFER_ACK:
        translateIso(ret, req, answer);
        break;
    // Any other type leaves the action as UnexpectedType, and nothing is sent.
    default:
        return t;
    }
    t.action = AnswerAction::Send;
    return t;
}

namespace {

// The answer the kernel gets for a compact answer that does not hold
// together: an isochronous answer with no packets and a failed result.
MessagePtr malformedIsoAck(const MessageHeader& compact)
{
    // The fixed part only, with no packet records; the message has a zero packet count.
    MessagePtr out = allocMessage(MSG_ISO_TRANSFER_ACK, kIsoFixed);
    if (!out)
        return nullptr;
    // Copies the header bytes after the first one, up to the data-length field, so the answer
    // keeps the compact message's header fields. Only the result at offset 33 is then written.
    std::memcpy(out->bytes() + 1, compact.bytes() + 1, MessageHeader::kDataLengthOffset - 1);
    le::put32(out->bytes() + 33, static_cast<uint32_t>(kAnswerStatusMalformed));
    return out;
}

}  // namespace

MessagePtr rebuildCompactIsoAck(const MessageHeader& compact)
{
    if (compact.type() != MSG_ISO_TRANSFER_COMPACT_ACK)
        return nullptr;
    // Repacking is tried first. Only when it yields nothing does the malformed fallback answer the
    // request.
    if (MessagePtr spread = servermsg::repackIsoCompactAck(compact))
        return spread;
    return malformedIsoAck(compact);
}

RetPiece retPieceAt(const RetSubmit& ret, size_t index)
{
    if (index == 0)
        return RetPiece::Header;
    // Parts are numbered header 0, data spans 1 to data.size(), then the descriptors. With 2
    // spans, index 3 is Data and index 3 + 1 is IsoDescriptors.
    return index <= ret.data.size() ? RetPiece::Data : RetPiece::IsoDescriptors;
}

const char* retSendFailureFormat(uint8_t answerType, RetPiece piece, bool partial, int err)
{
    // A partial send is always logged, even on EBADF.
    if (!partial && err == EBADF)
        return nullptr;
    if (answerType == MSG_CLEAR_HALT_ACK)
        return partial ? "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)"
                       : "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)";
    if (answerType == MSG_ISO_TRANSFER_ACK) {
        switch (piece) {
        case RetPiece::Header:
            return partial ? "Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)"
                           : "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)";
        case RetPiece::Data:
            return partial ? "Partial RET_SUBMIT (ISO_ACK data) sent to vhci_hcd, error %lu (%s)"
                           : "Send RET_SUBMIT (ISO_ACK data) to vhci_hcd failed, error %lu (%s)";
        case RetPiece::IsoDescriptors:
            return partial ? "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)"
                           : "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)";
        }
    }
    if (piece == RetPiece::Header)
        return partial ? "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)"
                       : "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)";
    return partial ? "Failed to send entire retSubmit IN data, error %lu (%s)"
                   : "Failed to send retSubmit IN data, error %lu (%s)";
}
