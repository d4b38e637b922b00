// The kernel's USB/IP stream as arbitrary bytes, with arbitrary descriptors
// for the device record the endpoint types come from. Nothing may crash, read past
// what was received, or produce a message that disagrees with its request.
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/RequestTranslation.h"
#include "usbip/SetupPacket.h"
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

// The message a forwarded request must have become.
void checkForwarded(const UsbipHeader& h, const SubmitBody& body, const SubmitTranslation& t,
                    const DeviceTarget& target)
{
    // A forwarded request must carry a well-sized message addressed to the target, whose request
    // handle is the seqnum. The pending record must keep the same seqnum and address so that an
    // answer can be matched to it.
    check(t.message != nullptr);
    const MessageHeader& m = *t.message;
    check(m.size() == MessageHeader::kSize + m.dataLength());
    check(m.address() == target.address);
    check(m.requestHandle() == h.seqnum);
    check(t.pending.seqnum == h.seqnum && t.pending.address == target.address);
    // Each type's body length is a fixed part plus the OUT data. For example, an isochronous
    // transfer with 2 packets and 8 OUT bytes needs 17 + 24 + 8 = 49. Any other type fails the
    // check.
    switch (m.type()) {
    case MSG_CONTROL_TRANSFER:
        check(h.ep == 0 && m.dataLength() == 16 + body.outLength);
        check(std::memcmp(m.bytes() + 41, h.setup.data(), 8) == 0);
        break;
    case MSG_CLEAR_HALT:
        check(h.ep == 0 && m.dataLength() == 4 && setup::isClearEndpointHalt(h.setup));
        break;
    case MSG_BULK_INT_TRANSFER:
        check(h.ep != 0 && m.dataLength() == 13 + body.outLength);
        check(static_cast<int32_t>(le::get32(m.bytes() + 42)) == h.transferBufferLength);
        break;
    case MSG_ISO_TRANSFER:
        check(h.ep != 0 && m.dataLength() == 17 + 12 * body.packetCount + body.outLength);
        check(t.pending.isoDescriptors.size() == body.packetCount);
        break;
    default:
        check(false);
    }
}

}  // namespace

// Input layout: a flags byte whose top bit, when set, means no target, then a little-endian area
// length clipped to what remains, that area, and finally the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Input: a flags byte, a 16-bit length and that many bytes of the
    // device's configuration area, then the stream.
    if (size < 3)
        return 0;
    const bool haveTarget = (data[0] & 0x80) == 0;
    const size_t areaLength = std::min<size_t>(le::get16(data + 1), size - 3);
    // The record sees kDeviceDescriptorSize zero bytes followed by the fuzzed configuration area.
    std::vector<uint8_t> descriptors(kDeviceDescriptorSize, 0);
    descriptors.insert(descriptors.end(), data + 3, data + 3 + areaLength);
    BoundDeviceRecord record(1, descriptors.data(), descriptors.size());
    const DeviceTarget target{3, 0x1234};
    // From here on, data and size cover only the stream.
    data += 3 + areaLength;
    size -= 3 + areaLength;

    size_t offset = 0;
    // Each input is capped at 256 commands, and reading stops at the first header that fails to
    // parse.
    for (int commands = 0; commands < 256 && offset < size; ++commands) {
        const auto h = parseUsbipHeader(data + offset, size - offset);
        if (!h)
            break;
        offset += kUsbipHeaderSize;
        // The pending request is built from the direction bit and the low four endpoint bits. A
        // cancel message exists only when there is a target, but a RET_UNLINK with the same seqnum
        // is always produced.
        if (h->command == USBIP_CMD_UNLINK) {
            PendingRequest unlinked;
            unlinked.direction = h->direction & 1;
            unlinked.ep = h->ep & 0x0f;
            const UnlinkTranslation u =
                translateCmdUnlink(*h, unlinked, haveTarget ? std::optional<DeviceTarget>(target) : std::nullopt);
            check((u.cancel != nullptr) == haveTarget);
            const auto ret = parseUsbipHeader(u.retUnlink.data(), u.retUnlink.size());
            check(ret && ret->command == USBIP_RET_UNLINK && ret->seqnum == h->seqnum &&
                  ret->status() == kUsbipUnlinkStatus);
            continue;
        }
        if (h->command != USBIP_CMD_SUBMIT)
            continue;

        const SubmitBody body = submitBody(*h);
        if (body.error != SubmitBodyError::None) {
            // A body the header describes badly must also be rejected when translated.
            check(translateCmdSubmit(*h, nullptr, 0, {}, target, kEndpointTypeBulk).action == SubmitAction::Reject);
            break;  // the stream cannot be followed past a body it will not read
        }
        // The test is in subtraction form so the sums cannot overflow. Reading stops if the OUT
        // data and descriptors exceed what remains.
        if (body.outLength > size - offset || body.descriptorBytes() > size - offset - body.outLength)
            break;
        const uint8_t* out = data + offset;
        offset += body.outLength;
        // The descriptors follow the OUT data, and bytes sized from the body must always parse.
        const auto iso = parseIsoDescriptors(data + offset, body.descriptorBytes(), body.packetCount);
        check(iso.has_value());
        offset += body.descriptorBytes();

        std::optional<uint8_t> code;
        // An endpoint type is looked up only when the header needs one; otherwise code stays
        // empty.
        if (needsEndpointType(*h))
            code = record.endpointTypeCode(h->endpointAddress());
        const SubmitTranslation t = translateCmdSubmit(*h, out, body.outLength, *iso,
                                                       haveTarget ? std::optional<DeviceTarget>(target) : std::nullopt,
                                                       code);
        switch (t.action) {
        case SubmitAction::Forward:
            checkForwarded(*h, body, t, target);
            break;
        case SubmitAction::AnswerLocally: {
            // Only a SET_ADDRESS on endpoint 0 is answered locally, with a successful RET_SUBMIT
            // and no message to the server.
            check(h->ep == 0 && setup::isSetAddress(h->setup) && !t.message);
            const auto ret = parseUsbipHeader(t.localAnswer.data(), t.localAnswer.size());
            check(ret && ret->command == USBIP_RET_SUBMIT && ret->seqnum == h->seqnum && ret->status() == 0);
            break;
        }
        case SubmitAction::Drop:
            check(!t.message);
            break;
        case SubmitAction::Reject:
            check(false);  // the body was read as the header asked
        }
        // A SET_CONFIGURATION updates the record, so later commands look up endpoint types in the
        // newly chosen configuration.
        if (const auto value = setup::setConfigurationValue(h->setup))
            record.setCurrentConfiguration(*value);
    }
    return 0;
}
