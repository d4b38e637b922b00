/*
 * Converts between the 48-byte big-endian USB/IP header and UsbipHeader, and builds the two answer
 * headers the driver writes back. It also converts the 16-byte isochronous descriptors and checks
 * a CMD_SUBMIT header before its body is read. Parse and build mirror each other field for field,
 * so a header read and rebuilt comes out byte for byte the same.
 */
#include "usbip/UsbipHeader.h"

#include "link/FrameCodec.h"
#include "usbip/BigEndian.h"

#include <algorithm>

std::optional<UsbipHeader> parseUsbipHeader(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < kUsbipHeaderSize)
        return std::nullopt;
    UsbipHeader h;
    h.command = be::get32(bytes);
    h.seqnum = be::get32(bytes + 4);
    h.devid = be::get32(bytes + 8);
    h.direction = be::get32(bytes + 12);
    h.ep = be::get32(bytes + 16);
    h.transferFlags = be::get32(bytes + 20);
    // The signed words are the same 32 bits reinterpreted; submitBody rejects the negative ones
    // where they matter.
    h.transferBufferLength = static_cast<int32_t>(be::get32(bytes + 24));
    h.startFrame = static_cast<int32_t>(be::get32(bytes + 28));
    h.numberOfPackets = static_cast<int32_t>(be::get32(bytes + 32));
    h.interval = static_cast<int32_t>(be::get32(bytes + 36));
    // The setup bytes are copied as they are, staying little-endian as on the bus, unlike every
    // word before them.
    std::copy(bytes + 40, bytes + 48, h.setup.begin());
    return h;
}

std::array<uint8_t, kUsbipHeaderSize> buildUsbipHeader(const UsbipHeader& h)
{
    std::array<uint8_t, kUsbipHeaderSize> out{};
    be::put32(&out[0], h.command);
    be::put32(&out[4], h.seqnum);
    be::put32(&out[8], h.devid);
    be::put32(&out[12], h.direction);
    be::put32(&out[16], h.ep);
    be::put32(&out[20], h.transferFlags);
    be::put32(&out[24], static_cast<uint32_t>(h.transferBufferLength));
    be::put32(&out[28], static_cast<uint32_t>(h.startFrame));
    be::put32(&out[32], static_cast<uint32_t>(h.numberOfPackets));
    be::put32(&out[36], static_cast<uint32_t>(h.interval));
    std::copy(h.setup.begin(), h.setup.end(), out.begin() + 40);
    return out;
}

UsbipHeader makeRetSubmit(const UsbipHeader& request)
{
    // Fields left at their default are 0, so a local answer reports status 0 and no data.
    UsbipHeader h;
    h.command = USBIP_RET_SUBMIT;
    h.seqnum = request.seqnum;
    h.devid = request.devid;
    h.direction = request.direction;
    h.ep = request.ep;
    return h;
}

UsbipHeader makeRetUnlink(const UsbipHeader& unlink, uint32_t direction, uint32_t ep)
{
    UsbipHeader h;
    h.command = USBIP_RET_UNLINK;
    h.seqnum = unlink.seqnum;
    h.devid = unlink.devid;
    h.direction = direction;
    h.ep = ep;
    // The status goes in the word that status() reads back.
    h.transferFlags = static_cast<uint32_t>(kUsbipUnlinkStatus);
    return h;
}

std::optional<std::vector<UsbipIsoDescriptor>> parseIsoDescriptors(const uint8_t* bytes, size_t length,
                                                                   size_t count)
{
    // Dividing first keeps count * 16 from wrapping: a count of 2^60 with 32 bytes fails 2^60 > 2
    // before any multiplication.
    if (count > length / kUsbipIsoDescriptorSize || length != count * kUsbipIsoDescriptorSize)
        return std::nullopt;
    // Zero descriptors need no bytes, so a null pointer is accepted only then.
    if (count != 0 && bytes == nullptr)
        return std::nullopt;
    std::vector<UsbipIsoDescriptor> out(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + i * kUsbipIsoDescriptorSize;
        out[i].offset = be::get32(p);
        out[i].length = be::get32(p + 4);
        out[i].actualLength = be::get32(p + 8);
        out[i].status = static_cast<int32_t>(be::get32(p + 12));
    }
    return out;
}

std::vector<uint8_t> buildIsoDescriptors(const std::vector<UsbipIsoDescriptor>& descriptors)
{
    std::vector<uint8_t> out(descriptors.size() * kUsbipIsoDescriptorSize);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        uint8_t* p = out.data() + i * kUsbipIsoDescriptorSize;
        be::put32(p, descriptors[i].offset);
        be::put32(p + 4, descriptors[i].length);
        be::put32(p + 8, descriptors[i].actualLength);
        be::put32(p + 12, static_cast<uint32_t>(descriptors[i].status));
    }
    return out;
}

SubmitBody submitBody(const UsbipHeader& h)
{
    SubmitBody body;
    // The checks run in order, and the first failure returns with both lengths 0.
    if (h.direction > USBIP_DIR_IN) {
        body.error = SubmitBodyError::BadDirection;
        return body;
    }
    if (h.ep > 15) {
        body.error = SubmitBodyError::BadEndpoint;
        return body;
    }
    if (h.transferBufferLength < 0) {
        body.error = SubmitBodyError::BadLength;
        return body;
    }
    if (h.numberOfPackets < 0) {
        body.error = SubmitBodyError::BadPacketCount;
        return body;
    }
    // An IN request carries no data on the stream, whatever length it asks for.
    body.outLength = h.direction == USBIP_DIR_OUT ? static_cast<size_t>(h.transferBufferLength) : 0;
    body.packetCount = static_cast<size_t>(h.numberOfPackets);
    // The largest message a request can become (isochronous: 50 bytes and 12
    // per packet before the data) must still fit one frame.
    const uint64_t messageSize = 50 + 12 * static_cast<uint64_t>(body.packetCount) + body.outLength;
    if (messageSize > framecodec::kMaxMessageSize) {
        body.error = SubmitBodyError::TooLarge;
        // Zeroed so that a caller ignoring the error reads and allocates nothing.
        body.outLength = 0;
        body.packetCount = 0;
    }
    return body;
}
