// Arbitrary server answers to a request made from the input: whatever the
// answer claims, the kernel's answer must stay inside the message, inside the
// request, and agree with itself.
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/ServerMessageCodec.h"
#include "usbip/AnswerTranslation.h"
#include "usbip/UsbipHeader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Aborts on a broken invariant, so the fuzzer reports the input that broke it.
void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkAnswer(const PendingRequest& req, const MessageHeader& answer)
{
    // Only answers translated to Send are checked; any other action returns early.
    const AnswerTranslation t = translateAnswer(req, answer);
    if (t.action != AnswerAction::Send)
        return;
    const RetSubmit& ret = t.ret;
    check(ret.header.command == USBIP_RET_SUBMIT && ret.header.seqnum == req.seqnum && ret.header.devid == req.devid);
    for (const DataSpan& s : ret.data)
        check(s.offset >= MessageHeader::kSize && s.offset <= answer.size() && s.length <= answer.size() - s.offset);
    const int32_t actual = ret.header.actualLength();
    // A negative transferBufferLength (see the negation below) allows only an actual length of 0.
    check(actual >= 0 && actual <= std::max(req.transferBufferLength, 0));
    if (req.direction == USBIP_DIR_IN)
        check(ret.dataLength() == static_cast<size_t>(actual));
    else
        check(ret.data.empty());
    // For a full isochronous ack, the descriptors must parse to one per request packet and keep
    // the request's offsets. Each actual length stays within its requested length, and the lengths
    // sum to the header's actual length. For example, actual lengths 4 and 6 require an actual
    // length of 10.
    if (answer.type() == MSG_ISO_TRANSFER_ACK) {
        check(ret.header.numberOfPackets == static_cast<int32_t>(req.isoDescriptors.size()));
        const auto packets = parseIsoDescriptors(ret.isoDescriptors.data(), ret.isoDescriptors.size(),
                                                 req.isoDescriptors.size());
        check(packets.has_value());
        uint64_t sum = 0;
        for (size_t i = 0; i < packets->size(); ++i) {
            check((*packets)[i].offset == req.isoDescriptors[i].offset);
            check((*packets)[i].actualLength <= req.isoDescriptors[i].length);
            sum += (*packets)[i].actualLength;
        }
        check(sum == static_cast<uint64_t>(actual));
    } else {
        check(ret.isoDescriptors.empty());
    }
    const std::vector<uint8_t> bytes = ret.bytes(answer);
    // The bytes sent are exactly the USB/IP header, the data and the descriptor bytes.
    check(bytes.size() == kUsbipHeaderSize + ret.dataLength() + ret.isoDescriptors.size());
}

// A compact answer as the protocol handler rebuilds it for the driver. When
// its packets fit the request, the kernel gets exactly the packed bytes:
// each packet's bytes back to back, in packet order.
void checkCompactAnswer(const PendingRequest& req, const MessageHeader& compact)
{
    MessagePtr rebuilt = servermsg::repackIsoCompactAck(compact);
    if (!rebuilt)
        return;  // dropped by the protocol handler
    check(rebuilt->type() == MSG_ISO_TRANSFER_ACK);
    // A rebuilt compact answer must pass every check a full ack does.
    checkAnswer(req, *rebuilt);

    // As read here, the compact body is a 12-byte fixed part starting with the packed byte count,
    // then 12-byte descriptors with the actual length at offset 4, then the packed bytes. For
    // example, a 66-byte body with packed 30 gives (66-12-30)/12 = 2 packets.
    const uint32_t packed = le::get32(compact.data());
    const size_t count = (compact.dataLength() - 12 - packed) / 12;
    // The exact-bytes check applies only when the descriptors divide evenly, the request is IN,
    // the packet counts match, the packed bytes fit the buffer and no packet exceeds its requested
    // length.
    if ((compact.dataLength() - 12 - packed) % 12 != 0 || req.direction != USBIP_DIR_IN || count != req.isoDescriptors.size() ||
        static_cast<int64_t>(packed) > req.transferBufferLength)
        return;
    for (size_t i = 0; i < count; ++i)
        if (le::get32(compact.data() + 12 + 12 * i + 4) > req.isoDescriptors[i].length)
            return;
    const AnswerTranslation t = translateAnswer(req, *rebuilt);
    // Under those conditions the answer must succeed with an actual length equal to packed, and
    // the data after the USB/IP header must be the packed bytes unchanged.
    check(t.ret.header.status() == 0 && t.ret.header.actualLength() == static_cast<int32_t>(packed));
    const std::vector<uint8_t> sent = t.ret.bytes(*rebuilt);
    const uint8_t* packedBytes = compact.data() + 12 + 12 * count;
    check(std::memcmp(sent.data() + kUsbipHeaderSize, packedBytes, packed) == 0);
}

}  // namespace

// Input layout: byte 0 bit 0 is the direction, bytes 1 to 4 are the length, byte 5 is the packet
// count, then two bytes per packet length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Request: direction and type choice, length, packet count and lengths.
    if (size < 6)
        return 0;
    PendingRequest req;
    req.seqnum = 9;
    req.devid = 0x00010004;
    req.direction = data[0] & 1;
    // Taking the value modulo 70000 keeps the length small enough that negating it stays in range.
    // Byte 1 is also part of this length and, through its top bit, picks the sign.
    req.transferBufferLength = static_cast<int32_t>(le::get32(data + 1) % 70000);
    if (data[1] & 0x80)
        req.transferBufferLength = -req.transferBufferLength;
    // The packet count runs from 0 to 16.
    const size_t packets = data[5] % 17;
    size_t offset = 6;
    if (size - offset < 2 * packets)
        return 0;
    // Packet offsets are running sums of the lengths, so lengths 5 and 7 give offsets 0 and 5.
    uint32_t next = 0;
    for (size_t i = 0; i < packets; ++i) {
        const uint32_t length = le::get16(data + offset);
        req.isoDescriptors.push_back({next, length, 0, 0});
        next += length;
        offset += 2;
    }
    req.numberOfPackets = static_cast<int32_t>(packets);
    // Only the third setup byte varies, and it is taken from the same byte as the direction.
    req.setup = {0x00, 0x09, data[0], 0, 0, 0, 0, 0};

    // Answer: the rest, as a whole message whose type is one of the answers.
    if (size - offset < MessageHeader::kSize)
        return 0;
    std::vector<uint8_t> bytes(data + offset, data + size);
    static const uint8_t types[] = {MSG_CONTROL_TRANSFER_ACK, MSG_BULK_INT_TRANSFER_ACK, MSG_CLEAR_HALT_ACK,
                                    MSG_ISO_TRANSFER_ACK, MSG_ISO_TRANSFER_COMPACT_ACK, MSG_CANCEL_ENDPOINT_ACK};
    // The first byte is forced to one of the six answer types. The length field is rewritten to
    // match the remaining bytes, so copyMessage sees a consistent size.
    bytes[0] = types[bytes[0] % sizeof types];
    le::put32(bytes.data() + MessageHeader::kDataLengthOffset,
              static_cast<uint32_t>(bytes.size() - MessageHeader::kSize));
    MessagePtr answer = copyMessage(bytes.data(), bytes.size());
    if (!answer)
        return 0;

    // A compact ack is checked through rebuildCompactIsoAck, through the protocol handler's repack
    // and then raw.
    if (answer->type() == MSG_ISO_TRANSFER_COMPACT_ACK) {
        MessagePtr rebuilt = rebuildCompactIsoAck(*answer);
        check(rebuilt && rebuilt->type() == MSG_ISO_TRANSFER_ACK);
        checkAnswer(req, *rebuilt);
        checkCompactAnswer(req, *answer);
    }
    // Every answer, compact or not, is also translated as received.
    checkAnswer(req, *answer);
    return 0;
}
