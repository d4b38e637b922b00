/*
 * Checks how a USB/IP CMD_SUBMIT, with its OUT data and isochronous descriptors, is turned by
 * translateCmdSubmit into one of four results. A transfer message for a device target is
 * forwarded, a locally built answer is returned, or the request is dropped or rejected. A
 * forwarded request also records what is needed for its answer. The Submit helper builds a
 * matching header and calls the translator with an optional endpoint type code, which is nullopt
 * when the type is not known. The remaining tests cover flag mapping, needsEndpointType and
 * translateCmdUnlink, which yields an optional cancel message and always a RET_UNLINK.
 */
#include "usbip/RequestTranslation.h"

#include "link/MessageTypes.h"
#include "usbip/BoundDeviceRecord.h"
#include "UsbipBytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint16_t CONN = 3;
constexpr uint32_t ADDR = 0x00001234;
// Every forwarded message is expected to carry ADDR; CONN only selects the target.
const DeviceTarget TARGET{CONN, ADDR};

// The defaults describe an IN request on endpoint 0 with seqnum 7, which is a control request
// unless a test changes ep.
struct Submit {
    uint32_t seqnum = 7;
    uint32_t direction = 1;
    uint32_t ep = 0;
    uint32_t flags = 0;
    int32_t length = 0;
    int32_t startFrame = 0;
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> out;
    std::vector<UsbipIsoDescriptor> iso;

    UsbipHeader header() const
    {
        UsbipHeader h;
        h.command = USBIP_CMD_SUBMIT;
        h.seqnum = seqnum;
        // devid is fixed, so every pending record is expected to echo 0x00010004.
        h.devid = 0x00010004;
        h.direction = direction;
        h.ep = ep;
        h.transferFlags = flags;
        h.transferBufferLength = length;
        h.startFrame = startFrame;
        // The packet count is taken from the descriptors, so header and descriptors agree unless a
        // test overrides numberOfPackets afterwards.
        h.numberOfPackets = static_cast<int32_t>(iso.size());
        h.interval = 1;
        h.setup = setup;
        return h;
    }
    // code is the endpoint type and target defaults to TARGET. Passing nullopt for target stands
    // for a slot that holds no device.
    SubmitTranslation translate(std::optional<uint8_t> code, std::optional<DeviceTarget> target = TARGET) const
    {
        return translateCmdSubmit(header(), out.data(), out.size(), iso, target, code);
    }
};

// Packets are laid back to back: packet i starts at i * length, for example 0, 192, 384 for length
// 192.
std::vector<UsbipIsoDescriptor> isoPackets(size_t n, uint32_t length)
{
    std::vector<UsbipIsoDescriptor> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i].offset = static_cast<uint32_t>(i * length);
        v[i].length = length;
    }
    return v;
}

}  // namespace

TEST(UsbipRequestTranslation, ForwardedRequestsBecomeTheServersTransferMessages)
{
    struct Case {
        const char* name;
        Submit submit;
        std::optional<uint8_t> code;
        std::vector<uint8_t> expected;
    };
    const std::vector<UsbipIsoDescriptor> eightPackets = isoPackets(8, 192);
    // The payload is 113 bytes: endpoint 0x83, one flags byte (flags 2 map to 4), length 1536,
    // start frame 5 and count 8 take 17 bytes. Then come eight 12-byte packet entries of length
    // 192 with two zero words each, so 17 + 96 = 113. The kernel's offsets are not sent.
    Bytes isoIn = Bytes().header(MSG_ISO_TRANSFER, 0, 7, ADDR, 113).le32(0x83).u8(4).le32(1536).le32(5).le32(8);
    for (int i = 0; i < 8; ++i)
        isoIn.le32(192).le32(0).le32(0);

    const Case cases[] = {
        {"GET_DESCRIPTOR of 18 bytes",
         {7, 1, 0, 0, 18, 0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, {}, {}},
         std::nullopt,
         Bytes()
             .header(MSG_CONTROL_TRANSFER, 3000, 7, ADDR, 16)
             .le32(0)
             .le32(0)
             .raw({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00})},
        {"control OUT of 8 bytes with flags",
         {9, 0, 0, 1, 8, 0, {0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00}, counting(8, 1), {}},
         std::nullopt,
         Bytes()
             .header(MSG_CONTROL_TRANSFER, 3000, 9, ADDR, 24)
             .le32(0)
             .le32(2)
             .raw({0x21, 0x09, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00})
             .raw(counting(8, 1))},
        {"CLEAR_FEATURE(ENDPOINT_HALT) of endpoint 0x81",
         {11, 0, 0, 0, 0, 0, {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, {}, {}},
         std::nullopt,
         Bytes().header(MSG_CLEAR_HALT, 0, 11, ADDR, 4).le32(129)},
        {"CLEAR_FEATURE of another feature is a control transfer",
         {12, 0, 0, 0, 0, 0, {0x02, 0x01, 0x01, 0x00, 0x81, 0x00, 0x00, 0x00}, {}, {}},
         std::nullopt,
         Bytes()
             .header(MSG_CONTROL_TRANSFER, 3000, 12, ADDR, 16)
             .le32(0)
             .le32(0)
             .raw({0x02, 0x01, 0x01, 0x00, 0x81, 0x00, 0x00, 0x00})},
        {"bulk IN of 512 on endpoint 2",
         {13, 1, 2, 0, 512, 0, {}, {}, {}},
         kEndpointTypeBulk,
         Bytes().header(MSG_BULK_INT_TRANSFER, 3000, 13, ADDR, 13).le32(0x82).u8(0).le32(3).le32(512)},
        {"interrupt OUT of 4 on endpoint 1, flags 3",
         {14, 0, 1, 3, 4, 0, {}, {9, 8, 7, 6}, {}},
         kEndpointTypeInterrupt,
         Bytes()
             .header(MSG_BULK_INT_TRANSFER, 3000, 14, ADDR, 17)
             .le32(0x01)
             .u8(6)
             .le32(1)
             .le32(4)
             .raw({9, 8, 7, 6})},
        {"isochronous IN of 8 packets, as soon as possible", {7, 1, 3, 2, 1536, 5, {}, {}, eightPackets},
         kEndpointTypeIsochronous, isoIn},
        {"isochronous OUT of 2 packets",
         {15, 0, 4, 0, 6, 0x100, {}, counting(6, 0xa0), isoPackets(2, 3)},
         kEndpointTypeIsochronous,
         Bytes()
             .header(MSG_ISO_TRANSFER, 0, 15, ADDR, 47)
             .le32(0x04)
             .u8(0)
             .le32(6)
             .le32(0x100)
             .le32(2)
             .le32(3).le32(0).le32(0)
             .le32(3).le32(0).le32(0)
             .raw(counting(6, 0xa0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Control cases pass no endpoint type code, so a type is not required for endpoint 0.
        const SubmitTranslation t = c.submit.translate(c.code);
        ASSERT_EQ(t.action, SubmitAction::Forward);
        ASSERT_TRUE(t.message);
        EXPECT_EQ(bytesOf(*t.message), c.expected);
        EXPECT_EQ(t.pending.seqnum, c.submit.seqnum);
        EXPECT_EQ(t.pending.devid, 0x00010004u);
        EXPECT_EQ(t.pending.address, ADDR);
        EXPECT_EQ(t.pending.direction, c.submit.direction);
        EXPECT_EQ(t.pending.ep, c.submit.ep);
        EXPECT_EQ(t.pending.transferBufferLength, c.submit.length);
        EXPECT_EQ(t.pending.setup, c.submit.setup);
        // Only isochronous requests keep the kernel's descriptors for the answer.
        const bool iso = c.code == kEndpointTypeIsochronous;
        EXPECT_EQ(t.pending.isoDescriptors.size(), iso ? c.submit.iso.size() : 0u);
        if (iso) {
            EXPECT_EQ(t.pending.isoDescriptors[1].offset, c.submit.iso[1].offset);
        }
    }
}

TEST(UsbipRequestTranslation, TransferFlagsKeepOnlyTheTwoTheServerKnows)
{
    // Bit 0 maps to 2 and bit 1 to 4; every other bit is dropped, so 0x204 gives 0 and 0xffffffff
    // gives 6.
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 0}, {1, 2}, {2, 4}, {3, 6}, {0x204, 0}, {0xffffffff, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(mapTransferFlags(c.first), c.second) << c.first;
}

TEST(UsbipRequestTranslation, SetAddressIsAnsweredLocallyWithStatusZero)
{
    Submit s;
    s.seqnum = 0x42;
    s.direction = 0;
    // Setup bytes 0x00, 0x05 form a SET_ADDRESS request, and the device address in wValue is not
    // sent anywhere.
    s.setup = {0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Answered even when the slot holds no device: nothing reaches a server.
    for (const std::optional<DeviceTarget>& target : {std::optional<DeviceTarget>(TARGET), std::optional<DeviceTarget>()}) {
        const SubmitTranslation t = s.translate(std::nullopt, target);
        ASSERT_EQ(t.action, SubmitAction::AnswerLocally);
        EXPECT_FALSE(t.message);
        // The local answer is a RET_SUBMIT with command 3, the request's seqnum and devid,
        // direction 0, ep 0 and zeros for every other field.
        EXPECT_EQ(std::vector<uint8_t>(t.localAnswer.begin(), t.localAnswer.end()),
                  Bytes().be32(3).be32(0x42).be32(0x00010004).be32(0).be32(0).zeros(28).get());
    }
}

// Drop covers a request that cannot be sent, because there is no device or no usable endpoint type
// (the code 2 is not one of the known types). Reject covers a request whose own fields contradict
// each other. No case yields a message.
TEST(UsbipRequestTranslation, RequestsWithoutADeviceOrEndpointAreDroppedAndBrokenOnesRejected)
{
    Submit bulkIn;
    bulkIn.ep = 2;
    bulkIn.length = 64;
    Submit controlIn;
    controlIn.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    controlIn.length = 18;

    struct Case {
        const char* name;
        Submit submit;
        std::optional<uint8_t> code;
        std::optional<DeviceTarget> target;
        SubmitAction action;
    };
    Submit outShort = bulkIn;
    outShort.direction = 0;
    // 63 OUT bytes against a length of 64.
    outShort.out = counting(63);
    Submit inWithData = bulkIn;
    inWithData.out = counting(4);
    Submit isoMissing = bulkIn;
    isoMissing.ep = 3;
    Submit badDirection = bulkIn;
    badDirection.direction = 2;
    Submit badEndpoint = bulkIn;
    // 0x82 is a full endpoint address, not an endpoint number, so it fails the limit of 15.
    badEndpoint.ep = 0x82;

    const Case cases[] = {
        {"endpoint type not known", bulkIn, std::nullopt, TARGET, SubmitAction::Drop},
        {"slot holds no device", bulkIn, kEndpointTypeBulk, std::nullopt, SubmitAction::Drop},
        {"control request, slot holds no device", controlIn, std::nullopt, std::nullopt, SubmitAction::Drop},
        {"an unknown type code", bulkIn, 2, TARGET, SubmitAction::Drop},
        {"OUT data shorter than its length", outShort, kEndpointTypeBulk, TARGET, SubmitAction::Reject},
        {"IN request with data", inWithData, kEndpointTypeBulk, TARGET, SubmitAction::Reject},
        {"direction 2", badDirection, kEndpointTypeBulk, TARGET, SubmitAction::Reject},
        {"endpoint number above 15", badEndpoint, kEndpointTypeBulk, TARGET, SubmitAction::Reject},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SubmitTranslation t = c.submit.translate(c.code, c.target);
        EXPECT_EQ(t.action, c.action);
        EXPECT_FALSE(t.message);
    }

    // The descriptors given must be the ones the header counts.
    UsbipHeader h = bulkIn.header();
    h.ep = 3;
    h.numberOfPackets = 2;
    // The header counts 2 packets but only 1 descriptor is given.
    EXPECT_EQ(translateCmdSubmit(h, nullptr, 0, isoPackets(1, 8), TARGET, kEndpointTypeIsochronous).action,
              SubmitAction::Reject);
    // A header that is not a submit is rejected even with matching descriptors.
    h.command = USBIP_CMD_UNLINK;
    EXPECT_EQ(translateCmdSubmit(h, nullptr, 0, isoPackets(2, 8), TARGET, kEndpointTypeIsochronous).action,
              SubmitAction::Reject);
    EXPECT_TRUE(needsEndpointType(bulkIn.header()));
    // Bulk endpoint 2 needs its type looked up; control endpoint 0 does not.
    EXPECT_FALSE(needsEndpointType(controlIn.header()));
}

TEST(UsbipRequestTranslation, UnlinkCancelsTheEndpointAndAnswersTheKernelAtOnce)
{
    UsbipHeader unlink;
    unlink.command = USBIP_CMD_UNLINK;
    unlink.seqnum = 99;
    unlink.devid = 0x00010004;
    unlink.transferFlags = 13;
    PendingRequest unlinked;
    unlinked.seqnum = 13;
    unlinked.direction = 1;
    unlinked.ep = 2;

    // The cancel message is built from the unlinked request, IN endpoint 2 becoming address 0x82.
    // Its seqnum is 0 and its address comes from the target.
    const UnlinkTranslation t = translateCmdUnlink(unlink, unlinked, TARGET);
    ASSERT_TRUE(t.cancel);
    EXPECT_EQ(bytesOf(*t.cancel), Bytes().header(MSG_CANCEL_ENDPOINT, 0, 0, ADDR, 4).le32(0x82).get());
    // Words four and five are the unlinked request's direction 1 and ep 2, while seqnum 99 is the
    // unlink's own.
    const std::vector<uint8_t> retUnlink =
        Bytes().be32(4).be32(99).be32(0x00010004).be32(1).be32(2).be32(0xffffff98).zeros(24);
    EXPECT_EQ(std::vector<uint8_t>(t.retUnlink.begin(), t.retUnlink.end()), retUnlink);

    // A connection that went away meanwhile: the kernel is still answered.
    const UnlinkTranslation gone = translateCmdUnlink(unlink, unlinked, std::nullopt);
    EXPECT_FALSE(gone.cancel);
    EXPECT_EQ(std::vector<uint8_t>(gone.retUnlink.begin(), gone.retUnlink.end()), retUnlink);
}
