/*
 * Turns the simulated server's transfer messages into checked request fields and back, and takes
 * apart what a usbfs descriptor read returns. parseRequest reads each message kind's fixed part at
 * set offsets and checks every count and length against the message size before using it. It
 * records where the OUT data begins, so the caller reads that data from the message in place.
 * splitDescriptors and interfaceNumbers walk descriptor bytes by their length fields and stop or
 * fail on any that would run past the end. isoAnswer builds the reply to an isochronous request in
 * the answer form that request used. Every function is static and keeps no state.
 */
#include "SimUsbfsCodec.h"

#include "SimBytes.h"
#include "SimMessageTypes.h"

#include <algorithm>

namespace simserver {

namespace {

// Each fixed part starts with a 4-byte endpoint, then the flags byte at offset 4, then 4-byte
// fields. The control part has three unread bytes before its 8-byte setup at offset 8.
constexpr size_t kControlFixed = 16;   // endpoint, flags, setup
constexpr size_t kBulkFixed = 13;      // endpoint, flags, type code, length
constexpr size_t kIsoFixed = 17;       // endpoint, flags, length, start frame, count
// One entry per isochronous packet; only its first 4 bytes, the packet length, are read.
constexpr size_t kIsoPacket = 12;

// Stores the reason and returns false, so each check fails in one statement.
bool fail(std::string& why, const std::string& text)
{
    why = text;
    return false;
}

}  // namespace

bool SimUsbfsCodec::parseRequest(const SimMessage& message, Request& out, std::string& why)
{
    const std::vector<uint8_t>& d = message.data;
    // Reset first, so no field left over from an earlier request survives into this one.
    out = Request();
    switch (message.type) {
    case msg::kControlTransfer: {
        if (d.size() < kControlFixed)
            return fail(why, "control request shorter than its fixed part");
        out.kind = Kind::Control;
        // Flag bit value 2 is short-not-ok for every transfer kind; value 4 is read only for
        // isochronous requests.
        out.shortNotOk = (d[4] & 2) != 0;
        std::copy(d.begin() + 8, d.begin() + 16, out.setup);
        // The direction comes from bmRequestType bit 7, so the endpoint is 0x00 or 0x80, endpoint
        // 0 either way.
        out.endpoint = static_cast<uint8_t>(out.setup[0] & 0x80);
        out.length = bytes::getU16(&out.setup[6]);
        const size_t rest = d.size() - kControlFixed;
        // An IN request carries no data; an OUT one carries exactly wLength bytes. For example, an
        // OUT setup with wLength 18 needs a 34-byte message.
        if (out.in() ? rest != 0 : rest != out.length)
            return fail(why, "control data does not match wLength");
        out.outAt = kControlFixed;
        return true;
    }
    case msg::kBulkIntTransfer: {
        if (d.size() < kBulkFixed)
            return fail(why, "bulk request shorter than its fixed part");
        const uint32_t endpoint = bytes::getU32(d.data());
        const uint32_t type = bytes::getU32(&d[5]);
        // Read as signed, so a length with its top bit set shows as negative and is refused below.
        const int32_t length = static_cast<int32_t>(bytes::getU32(&d[9]));
        // Values above one byte are refused, and so is endpoint number 0 in either direction.
        if (endpoint > 0xff || (endpoint & 0x7f) == 0)
            return fail(why, "bad endpoint");
        // Only codes 3 (Bulk) and 1 (Interrupt) are accepted.
        if (type != 1 && type != 3)
            return fail(why, "bad endpoint type code");
        if (length < 0 || static_cast<uint32_t>(length) > kMaxTransfer)
            return fail(why, "bad transfer length");
        out.kind = type == 3 ? Kind::Bulk : Kind::Interrupt;
        out.endpoint = static_cast<uint8_t>(endpoint);
        out.shortNotOk = (d[4] & 2) != 0;
        out.length = static_cast<uint32_t>(length);
        const size_t rest = d.size() - kBulkFixed;
        if (out.in() ? rest != 0 : rest != out.length)
            return fail(why, "bulk data does not match its length");
        out.outAt = kBulkFixed;
        return true;
    }
    case msg::kClearHalt:
    case msg::kCancelEndpoint: {
        // Only the 4-byte endpoint is read and further bytes are ignored; unlike transfers,
        // endpoint 0 is allowed here.
        if (d.size() < 4 || bytes::getU32(d.data()) > 0xff)
            return fail(why, "bad endpoint");
        out.kind = message.type == msg::kClearHalt ? Kind::ClearHalt : Kind::CancelEndpoint;
        out.endpoint = static_cast<uint8_t>(bytes::getU32(d.data()));
        return true;
    }
    case msg::kIsoTransfer:
    case msg::kIsoTransferCompact: {
        if (d.size() < kIsoFixed)
            return fail(why, "isochronous request shorter than its fixed part");
        const uint32_t endpoint = bytes::getU32(d.data());
        const int32_t length = static_cast<int32_t>(bytes::getU32(&d[5]));
        const uint32_t count = bytes::getU32(&d[13]);
        if (endpoint > 0xff || (endpoint & 0x7f) == 0)
            return fail(why, "bad endpoint");
        // The count must fit the entries actually present. With 17 + 3 * 12 = 53 bytes, at most 3
        // packets pass. Dividing the remaining size avoids multiplying an unchecked count.
        if (count == 0 || count > kMaxIsoPackets || count > (d.size() - kIsoFixed) / kIsoPacket)
            return fail(why, "bad packet count");
        if (length < 0 || static_cast<uint32_t>(length) > kMaxTransfer)
            return fail(why, "bad transfer length");
        out.kind = Kind::Iso;
        out.endpoint = static_cast<uint8_t>(endpoint);
        out.shortNotOk = (d[4] & 2) != 0;
        out.isoAsap = (d[4] & 4) != 0;
        out.length = static_cast<uint32_t>(length);
        out.startFrame = static_cast<int32_t>(bytes::getU32(&d[9]));
        // Summed in 64 bits: at most 128 lengths, each below 2^32, cannot wrap before the limit
        // check.
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) {
            out.packetLengths.push_back(bytes::getU32(&d[kIsoFixed + kIsoPacket * i]));
            sum += out.packetLengths.back();
        }
        if (sum > kMaxTransfer)
            return fail(why, "packets longer than the transfer limit");
        const size_t dataAt = kIsoFixed + kIsoPacket * count;
        const size_t rest = d.size() - dataAt;
        // OUT data follows the packet entries and must equal the stated length. The packet
        // lengths' sum is checked only against kMaxTransfer, not against that length.
        if (out.in() ? rest != 0 : rest != out.length)
            return fail(why, "isochronous data does not match its length");
        out.outAt = dataAt;
        return true;
    }
    default:
        return fail(why, "not a transfer request");
    }
}

bool SimUsbfsCodec::splitDescriptors(const std::vector<uint8_t>& raw, std::vector<uint8_t>& device,
                                     std::vector<std::vector<uint8_t>>& configurations, std::string& why)
{
    configurations.clear();
    // The device descriptor is 18 bytes of type 1. Its last byte, bNumConfigurations, sets how
    // many configurations must follow; bytes after them are ignored.
    if (raw.size() < 18 || raw[0] != 18 || raw[1] != 1)
        return fail(why, "no device descriptor");
    device.assign(raw.begin(), raw.begin() + 18);
    size_t at = 18;
    for (unsigned i = 0; i < raw[17]; ++i) {
        // Written as raw.size() - at so the check cannot underflow; at never passes raw.size(),
        // because each total is bounded by what remains.
        if (raw.size() - at < 9 || raw[at + 1] != 2)
            return fail(why, "configuration " + std::to_string(i) + " missing");
        const size_t total = bytes::getU16(&raw[at + 2]);
        // wTotalLength must cover at least the 9-byte header and stay within what is left. For
        // example, at offset 18 in a 50-byte read, a total over 32 fails.
        if (total < 9 || total > raw.size() - at)
            return fail(why, "configuration " + std::to_string(i) + " has a bad total length");
        configurations.emplace_back(raw.begin() + static_cast<long>(at),
                                    raw.begin() + static_cast<long>(at + total));
        at += total;
    }
    // A device descriptor that announces zero configurations ends here.
    if (configurations.empty())
        return fail(why, "no configuration");
    return true;
}

std::vector<uint8_t> SimUsbfsCodec::interfaceNumbers(const std::vector<uint8_t>& configuration)
{
    std::vector<uint8_t> numbers;
    // Walks by each descriptor's length byte. It stops on a length below 2, which would not
    // advance, and when fewer than 3 bytes remain.
    for (size_t at = 0; at + 2 < configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        // Type 4 is an interface descriptor. bInterfaceNumber at offset 2 is kept once, so several
        // alternate settings of one interface add one number, in first-seen order.
        if (configuration[at + 1] == 4 && configuration[at] >= 9 && at + 9 <= configuration.size() &&
            std::find(numbers.begin(), numbers.end(), configuration[at + 2]) == numbers.end())
            numbers.push_back(configuration[at + 2]);
    }
    return numbers;
}

SimMessage SimUsbfsCodec::isoAnswer(const SimMessage& request, int32_t status, uint32_t errorCount,
                                    int32_t startFrame, const std::vector<IsoPacket>& packets,
                                    const std::vector<uint8_t>& buffer, bool in)
{
    const bool compact = request.type == msg::kIsoTransferCompact;
    SimMessage m(compact ? msg::kIsoTransferCompactAck : msg::kIsoTransferAck, request.address);
    m.requestHandle = request.requestHandle;
    // A 12-byte head (result or byte count, error count, start frame) plus one 12-byte entry per
    // packet.
    m.data.assign(12 + kIsoPacket * packets.size(), 0);
    std::vector<uint8_t> packed;
    size_t slot = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const IsoPacket& p = packets[i];
        // The reported actual length is capped at the packet's own length.
        uint32_t actual = std::min(p.actualLength, p.length);
        if (in && status != 0)
            actual = 0;   // a failed transfer brings no data
        // A good IN takes packet i's bytes from its slot, which begins at the sum of the earlier
        // lengths, cut to what the buffer holds. For example, lengths 8 and 8 with actuals 5 and 8
        // in a 16-byte buffer give bytes 0-4 and 8-15, packed as 13 bytes.
        if (in && status == 0) {
            const size_t held = slot < buffer.size() ? buffer.size() - slot : 0;
            actual = static_cast<uint32_t>(std::min<size_t>(actual, held));
            packed.insert(packed.end(), buffer.begin() + static_cast<long>(slot),
                          buffer.begin() + static_cast<long>(slot + actual));
        }
        uint8_t* d = &m.data[12 + kIsoPacket * i];
        bytes::putU32(d, p.length);
        bytes::putU32(d + 4, actual);
        bytes::putU32(d + 8, static_cast<uint32_t>(p.status));
        slot += p.length;
    }
    // The compact form puts the packed byte count where the older form puts the status.
    bytes::putU32(m.data.data(), compact ? static_cast<uint32_t>(packed.size()) : static_cast<uint32_t>(status));
    bytes::putU32(&m.data[4], errorCount);
    bytes::putU32(&m.data[8], static_cast<uint32_t>(startFrame));
    // The packed IN bytes follow the entries; for OUT or a failed transfer nothing is added.
    m.data.insert(m.data.end(), packed.begin(), packed.end());
    return m;
}

}  // namespace simserver
