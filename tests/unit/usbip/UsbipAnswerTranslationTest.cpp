/*
 * Checks translateAnswer, which turns a server's answer to a pending kernel request into the
 * RET_SUBMIT bytes vhci_hcd reads. It also covers rebuildCompactIsoAck, isoDataLayout, retPieceAt
 * and retSendFailureFormat. Each case builds a PendingRequest with request or isoRequest, an
 * answer with the Bytes builder (message header, then little-endian fields), and the expected
 * kernel bytes with retSubmit (big-endian words). kernelBytes runs the translation, serializes it,
 * and checks the data length against the direction. Compact iso answers go through
 * rebuildCompactIsoAck first and are then translated like ordinary iso answers.
 */
#include "usbip/AnswerTranslation.h"

#include "link/MessageTypes.h"
#include "UsbipBytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every request uses this address and slot; the devid ORs SLOT into 0x00030000, and retSubmit
// writes the same value as its third word.
constexpr uint32_t ADDR = 0x1234;
constexpr uint8_t SLOT = 4;

// Cases pass 1 for IN and 0 for OUT in direction, as their names state; transferBufferLength is
// the kernel's buffer that an answer's claim is measured against.
PendingRequest request(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t length)
{
    PendingRequest p;
    p.seqnum = seqnum;
    p.devid = 0x00030000 | SLOT;
    p.address = ADDR;
    p.direction = direction;
    p.ep = ep;
    p.transferBufferLength = length;
    return p;
}

// RET_SUBMIT header words as the kernel reads them.
Bytes retSubmit(uint32_t seqnum, uint32_t direction, uint32_t ep, int32_t status, uint32_t actual,
                uint32_t startFrame = 0, uint32_t packets = 0, uint32_t errors = 0)
{
    // Ten 32-bit words plus 8 zero bytes, 48 in all: the word 3, seqnum, devid, direction,
    // endpoint, status, actual length, start frame, packet count and error count.
    return Bytes()
        .be32(3)
        .be32(seqnum)
        .be32(0x00030000 | SLOT)
        .be32(direction)
        .be32(ep)
        .be32(static_cast<uint32_t>(status))
        .be32(actual)
        .be32(startFrame)
        .be32(packets)
        .be32(errors)
        .zeros(8);
}

std::vector<uint8_t> kernelBytes(const PendingRequest& req, const std::vector<uint8_t>& answerBytes,
                                 AnswerTranslation* out = nullptr)
{
    MessagePtr answer = messageOf(answerBytes);
    EXPECT_TRUE(answer);
    if (!answer)
        return {};
    // The action must be Send for every answer these helpers are given; other actions are tested
    // directly.
    AnswerTranslation t = translateAnswer(req, *answer);
    EXPECT_EQ(t.action, AnswerAction::Send);
    // The RET_SUBMIT is serialized against the answer message, from which its data bytes are
    // taken.
    std::vector<uint8_t> bytes = t.ret.bytes(*answer);
    // The kernel reads exactly the actual length of IN data, and none for OUT.
    if (req.direction == USBIP_DIR_IN)
        EXPECT_EQ(size_t(t.ret.header.actualLength()), t.ret.dataLength());
    else
        EXPECT_EQ(t.ret.dataLength(), 0u);
    // Hands the whole translation back for checks beyond the bytes, such as newConfiguration.
    if (out)
        *out = std::move(t);
    return bytes;
}

// A server answer to a request and the bytes the kernel must read for it.
struct AnswerCase {
    const char* name;
    PendingRequest req;
    std::vector<uint8_t> answer;
    std::vector<uint8_t> expected;
};

}  // namespace

// A bulk answer carries a 4-byte signed result after the header, then IN data, so 516 = 4 + 512.
// The kernel's actual is the smaller of the claim and the bytes present, and a claim above the
// request's buffer gives kAnswerStatusOverflow with no data. For example, a claim of 512 with only
// 100 bytes present yields actual 100.
TEST(UsbipAnswerTranslation, BulkAndControlAnswersAreBoundedByTheRequestAndTheMessage)
{
    const std::vector<uint8_t> data512 = counting(512, 3);
    // A control answer has a 16-byte fixed part (8 setup bytes, status, actual) before its data,
    // so 34 = 16 + 18, and an answer cut at 12 bytes is malformed. OUT actuals are capped at the
    // request's length, as 9 becomes 4. A clear-halt answer holds only its 4-byte status. A
    // negative status such as 0xffffffe0 reaches the kernel as -32 with actual 0.
    const AnswerCase cases[] = {
        {"bulk IN of 512",
         request(5, 1, 2, 512),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 5, ADDR, 516).le32(512).raw(data512),
         retSubmit(5, 1, 2, 0, 512).raw(data512)},
        {"bulk IN stalled",
         request(5, 1, 2, 512),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 5, ADDR, 4).le32(0xffffffe0),
         retSubmit(5, 1, 2, -32, 0)},
        {"bulk IN claiming more than was asked for",
         request(5, 1, 2, 256),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 5, ADDR, 516).le32(512).raw(data512),
         retSubmit(5, 1, 2, kAnswerStatusOverflow, 0)},
        {"bulk IN claiming more than the message holds",
         request(5, 1, 2, 512),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 5, ADDR, 104).le32(512).raw(counting(100, 3)),
         retSubmit(5, 1, 2, 0, 100).raw(counting(100, 3))},
        {"answer naming another device goes to the request's device",
         request(5, 1, 2, 512),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 5, 0x9999, 4).le32(0),
         retSubmit(5, 1, 2, 0, 0)},
        {"bulk OUT done",
         request(6, 0, 1, 4),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 6, ADDR, 4).le32(4),
         retSubmit(6, 0, 1, 0, 4)},
        {"bulk OUT claiming more than was sent",
         request(6, 0, 1, 4),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 6, ADDR, 4).le32(9),
         retSubmit(6, 0, 1, 0, 4)},
        {"bulk answer without its result",
         request(6, 1, 1, 4),
         Bytes().header(MSG_BULK_INT_TRANSFER_ACK, 0, 6, ADDR, 3).raw({1, 2, 3}),
         retSubmit(6, 1, 1, kAnswerStatusMalformed, 0)},
        {"control IN of 18",
         request(8, 1, 0, 18),
         Bytes()
             .header(MSG_CONTROL_TRANSFER_ACK, 0, 8, ADDR, 34)
             .raw({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00})
             .le32(0)
             .le32(18)
             .raw(counting(18, 0x40)),
         retSubmit(8, 1, 0, 0, 18).raw(counting(18, 0x40))},
        {"control OUT of 8: header only",
         request(9, 0, 0, 8),
         Bytes().header(MSG_CONTROL_TRANSFER_ACK, 0, 9, ADDR, 16).zeros(8).le32(0).le32(8),
         retSubmit(9, 0, 0, 0, 8)},
        {"control answer cut inside its fixed part",
         request(9, 1, 0, 8),
         Bytes().header(MSG_CONTROL_TRANSFER_ACK, 0, 9, ADDR, 12).zeros(12),
         retSubmit(9, 1, 0, kAnswerStatusMalformed, 0)},
        {"clear halt refused",
         request(10, 0, 0, 0),
         Bytes().header(MSG_CLEAR_HALT_ACK, 0, 10, ADDR, 4).le32(0xffffffe0),
         retSubmit(10, 0, 0, -32, 0)},
        {"clear halt answer without its status",
         request(10, 0, 0, 0),
         Bytes().header(MSG_CLEAR_HALT_ACK, 0, 10, ADDR, 0),
         retSubmit(10, 0, 0, kAnswerStatusMalformed, 0)},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kernelBytes(c.req, c.answer), c.expected);
    }
}

TEST(UsbipAnswerTranslation, SetConfigurationSwitchesOnlyWhenItSucceeded)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 8> setup;
        int32_t status;
        std::optional<uint16_t> configuration;
    };
    // newConfiguration is set only when the status is 0, setup byte 0 is 0, and the index and
    // length bytes are zero. Its value is bytes 2 and 3 read little-endian, so 0x02, 0x01 gives
    // 0x0102.
    const Case cases[] = {
        {"value 2 done", {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 2},
        {"all 16 bits of the value", {0x00, 0x09, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}, 0, 0x0102},
        {"value 2 stalled", {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, -32, std::nullopt},
        {"to an interface", {0x01, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, std::nullopt},
        {"with an index", {0x00, 0x09, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, 0, std::nullopt},
        {"with a length", {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00}, 0, std::nullopt},
        {"SET_INTERFACE", {0x01, 0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingRequest req = request(20, 0, 0, 0);
        // The request's setup and the setup echoed in the answer are identical, so the case does
        // not depend on which of the two is read.
        req.setup = c.setup;
        AnswerTranslation t;
        kernelBytes(req,
                    Bytes()
                        .header(MSG_CONTROL_TRANSFER_ACK, 0, 20, ADDR, 16)
                        .raw({c.setup.begin(), c.setup.end()})
                        .le32(static_cast<uint32_t>(c.status))
                        .le32(0),
                    &t);
        EXPECT_EQ(t.newConfiguration, c.configuration);
    }
}

TEST(UsbipAnswerTranslation, OtherTypesAreNotAnswersToTransfers)
{
    const PendingRequest req = request(1, 1, 2, 8);
    // These types are answers, but not to transfers; even the compact iso ack gives UnexpectedType
    // unless it is rebuilt first.
    for (uint8_t type : {MSG_CANCEL_ENDPOINT_ACK, MSG_DRIVER_ANS_29, MSG_DRIVER_ANS_21, MSG_ISO_TRANSFER_COMPACT_ACK}) {
        MessagePtr answer = messageOf(Bytes().header(type, 0, 1, ADDR, 4).le32(0));
        EXPECT_EQ(translateAnswer(req, *answer).action, AnswerAction::UnexpectedType) << int(type);
    }
}

namespace {

// The kernel's request of three IN packets of 192 bytes each.
PendingRequest isoRequest(uint32_t direction = 1)
{
    // 576 = 3 * 192; the descriptors start at 0, 192 and 384, each with length 192 and its other
    // two fields 0.
    PendingRequest req = request(30, direction, 3, 576);
    req.numberOfPackets = 3;
    for (uint32_t i = 0; i < 3; ++i)
        req.isoDescriptors.push_back({i * 192, 192, 0, 0});
    return req;
}

}  // namespace

TEST(UsbipAnswerTranslation, IsoInGivesThePacketsBackToBackWithTheKernelsOffsets)
{
    const std::vector<uint8_t> p0 = counting(100, 0x10);
    const std::vector<uint8_t> p2 = counting(50, 0x90);
    // Actual is 150 = 100 + 0 + 50, with start frame 77, 3 packets and error count 1. p0 and p2
    // follow with nothing between them. Each descriptor keeps the kernel's offset and length but
    // takes the answer's actual and status.
    const std::vector<uint8_t> expected = retSubmit(30, 1, 3, 0, 150, 77, 3, 1)
                                              .raw(p0)
                                              .raw(p2)
                                              .be32(0).be32(192).be32(100).be32(0)
                                              .be32(192).be32(192).be32(0).be32(0xffffffee)
                                              .be32(384).be32(192).be32(50).be32(0);

    // A server's own answer with the packets back to back.
    const std::vector<uint8_t> packed = Bytes()
                                            .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 36 + 150)
                                            .le32(0)
                                            .le32(1)
                                            .le32(77)
                                            .le32(192).le32(100).le32(0)
                                            .le32(192).le32(0).le32(0xffffffee)
                                            .le32(192).le32(50).le32(0)
                                            .raw(p0)
                                            .raw(p2);
    EXPECT_EQ(kernelBytes(isoRequest(), packed), expected);

    // The compact answer, rebuilt with every packet at the start of its slot.
    const std::vector<uint8_t> compact = Bytes()
                                             .header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 12 + 36 + 150)
                                             .le32(150)
                                             .le32(1)
                                             .le32(77)
                                             .le32(192).le32(100).le32(0)
                                             .le32(192).le32(0).le32(0xffffffee)
                                             .le32(192).le32(50).le32(0)
                                             .raw(p0)
                                             .raw(p2);
    MessagePtr rebuilt = rebuildCompactIsoAck(*messageOf(compact));
    ASSERT_TRUE(rebuilt);
    // The rebuilt answer gives each packet a slot as long as its descriptor's length: 12 + 36 + 3
    // * 192.
    ASSERT_EQ(rebuilt->dataLength(), 12u + 36 + 576);
    EXPECT_EQ(isoDataLayout(*rebuilt, 3), IsoDataLayout::Slots);
    EXPECT_EQ(kernelBytes(isoRequest(), bytesOf(*rebuilt)), expected);
    // isoDataLayout tells slot-placed data from back-to-back data, so both forms translate to the
    // same kernel bytes.
    EXPECT_EQ(isoDataLayout(*messageOf(packed), 3), IsoDataLayout::BackToBack);
}

TEST(UsbipAnswerTranslation, CompactIsoAnswerIsRebuiltIntoSlots)
{
    const std::vector<uint8_t> compact = Bytes()
                                             .header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 0x0102030405060708, ADDR, 12 + 36 + 60)
                                             .le32(60)
                                             .le32(2)
                                             .le32(9)
                                             .le32(100).le32(10).le32(0)
                                             .le32(100).le32(20).le32(0)
                                             .le32(100).le32(30).le32(0)
                                             .raw(counting(60, 1));
    MessagePtr rebuilt = rebuildCompactIsoAck(*messageOf(compact));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->type(), MSG_ISO_TRANSFER_ACK);
    // 348 = 12 + 36 + 3 slots of 100 bytes, where the slot length is the descriptors' length
    // field.
    EXPECT_EQ(rebuilt->dataLength(), 348u);
    EXPECT_EQ(rebuilt->requestHandle(), 0x0102030405060708u);
    EXPECT_EQ(rebuilt->address(), ADDR);
    const std::vector<uint8_t> b = bytesOf(*rebuilt);
    // Fixed part and descriptors as sent.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 33, b.begin() + 81),
              std::vector<uint8_t>(compact.begin() + 33, compact.begin() + 81));
    // 81 = 33 + 12 + 36; packets land at +0, +100 and +200, and the seeds 1, 11 and 31 continue
    // one sequence, so the 60 compact bytes are split 10, 20, 30 in order.
    const size_t area = 81;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + area, b.begin() + area + 10), counting(10, 1));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + area + 100, b.begin() + area + 120), counting(20, 11));
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + area + 200, b.begin() + area + 230), counting(30, 31));
}

TEST(UsbipAnswerTranslation, CompactIsoAnswersThatDoNotHoldTogetherStillAnswerTheRequest)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> compact;
    };
    // Each case breaks one rule: length 8 is below the 12-byte fixed part, 500 exceeds the
    // message, 0xfffffff0 is negative, 13 descriptor bytes are not whole, actual 10 exceeds slot
    // 4, and 10 is not the sum 4.
    const Case cases[] = {
        {"shorter than its fixed part", Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 8).zeros(8)},
        {"more packet bytes than the message",
         Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 24).le32(500).zeros(8).le32(8).le32(8).le32(0)},
        {"negative packet bytes",
         Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 24).le32(0xfffffff0).zeros(8).zeros(12)},
        {"descriptors not whole",
         Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 25).le32(1).zeros(8).zeros(13)},
        {"a packet larger than its slot",
         Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 34).le32(10).zeros(8).le32(4).le32(10).le32(0).zeros(10)},
        {"packet bytes not the sum of the packets",
         Bytes().header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, 34).le32(10).zeros(8).le32(20).le32(4).le32(0).zeros(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr rebuilt = rebuildCompactIsoAck(*messageOf(c.compact));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->type(), MSG_ISO_TRANSFER_ACK);
        // The rebuild still yields the plain iso type with handle 30, so the kernel's request is
        // answered rather than left waiting.
        EXPECT_EQ(rebuilt->requestHandle(), 30u);
        // The kernel gets a failed answer with all its packets, none with data.
        EXPECT_EQ(kernelBytes(isoRequest(), bytesOf(*rebuilt)),
                  retSubmit(30, 1, 3, kAnswerStatusMalformed, 0, 0, 3, 0)
                      .be32(0).be32(192).be32(0).be32(0xffffffb9)
                      .be32(192).be32(192).be32(0).be32(0xffffffb9)
                      .be32(384).be32(192).be32(0).be32(0xffffffb9)
                      .get());
    }
    // A message already of the plain iso type is not rebuilt, and the result is null.
    EXPECT_FALSE(rebuildCompactIsoAck(*messageOf(Bytes().header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12).zeros(12))));
}

// A compact answer carries packet data only for IN; an OUT transfer's
// answer may leave it out (P = 0) or echo the bytes the device took.
TEST(UsbipAnswerTranslation, CompactIsoAnswerToOutNeedsNoData)
{
    // The descriptor actuals are 192, 100 and 0 (the last with status 0xffffffee), so their sum is
    // 292, the only nonzero packed count accepted here.
    auto compact = [](uint32_t packed, const std::vector<uint8_t>& data) {
        return Bytes()
            .header(MSG_ISO_TRANSFER_COMPACT_ACK, 0, 30, ADDR, static_cast<uint32_t>(12 + 36 + data.size()))
            .le32(packed).le32(0).le32(7)
            .le32(192).le32(192).le32(0)
            .le32(192).le32(100).le32(0)
            .le32(192).le32(0).le32(0xffffffee)
            .raw(data)
            .get();
    };
    // For OUT the kernel gets actual 292, start frame 7 and the descriptor actuals as sent, with
    // no data.
    const std::vector<uint8_t> taken = retSubmit(30, 0, 3, 0, 292, 7, 3, 0)
                                           .be32(0).be32(192).be32(192).be32(0)
                                           .be32(192).be32(192).be32(100).be32(0)
                                           .be32(384).be32(192).be32(0).be32(0xffffffee);
    const AnswerCase cases[] = {
        {"OUT, no data", isoRequest(0), compact(0, {}), taken},
        {"OUT, the bytes echoed", isoRequest(0), compact(292, counting(292)), taken},
        {"OUT, packet bytes that are neither 0 nor the sum", isoRequest(0), compact(10, counting(10)),
         retSubmit(30, 0, 3, kAnswerStatusMalformed, 0, 0, 3, 0)
             .be32(0).be32(192).be32(0).be32(0xffffffb9)
             .be32(192).be32(192).be32(0).be32(0xffffffb9)
             .be32(384).be32(192).be32(0).be32(0xffffffb9)},
        {"IN, the data", isoRequest(1), compact(292, counting(292)),
         retSubmit(30, 1, 3, 0, 292, 7, 3, 0)
             .raw(counting(292))
             .be32(0).be32(192).be32(192).be32(0)
             .be32(192).be32(192).be32(100).be32(0)
             .be32(384).be32(192).be32(0).be32(0xffffffee)},
        // Nothing to give the kernel: the packets that claim data fail alone.
        {"IN, no data", isoRequest(1), compact(0, {}),
         retSubmit(30, 1, 3, 0, 0, 7, 3, 0)
             .be32(0).be32(192).be32(0).be32(0xffffffb9)
             .be32(192).be32(192).be32(0).be32(0xffffffb9)
             .be32(384).be32(192).be32(0).be32(0xffffffee)},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is rebuilt first, so the compact checks run before translation.
        MessagePtr rebuilt = rebuildCompactIsoAck(*messageOf(c.answer));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(kernelBytes(c.req, bytesOf(*rebuilt)), c.expected);
    }
}

// Each packet's actual is capped by the kernel's packet length and by the bytes left in the
// message. A cut packet gets status 0xffffffb5, and one short of bytes gets 0xffffffb9. The next
// packet's data begins after the full claim.
TEST(UsbipAnswerTranslation, IsoClaimsAreBoundedPacketByPacket)
{
    // First case: a result of -18 drops all data, so actual is 0 and every packet's actual is 0,
    // while start frame 5, error count 3 and the packet statuses are kept.
    const AnswerCase cases[] = {
        {"failed result: no data, every packet empty, statuses kept",
         isoRequest(),
         Bytes()
             .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 36 + 100)
             .le32(0xffffffee).le32(3).le32(5)
             .le32(192).le32(100).le32(0)
             .le32(192).le32(0).le32(0xffffffee)
             .le32(192).le32(0).le32(0xffffffee)
             .raw(counting(100)),
         retSubmit(30, 1, 3, -18, 0, 5, 3, 3)
             .be32(0).be32(192).be32(0).be32(0)
             .be32(192).be32(192).be32(0).be32(0xffffffee)
             .be32(384).be32(192).be32(0).be32(0xffffffee)},
        {"a packet longer than the kernel's is cut; the next starts after the claim",
         isoRequest(),
         Bytes()
             .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 36 + 210)
             .le32(0).le32(0).le32(5)
             .le32(192).le32(200).le32(0)
             .le32(192).le32(10).le32(0)
             .le32(192).le32(0).le32(0)
             .raw(counting(200))
             .raw(counting(10, 0xe0)),
         retSubmit(30, 1, 3, 0, 202, 5, 3, 0)
             .raw(counting(192))
             .raw(counting(10, 0xe0))
             .be32(0).be32(192).be32(192).be32(0xffffffb5)
             .be32(192).be32(192).be32(10).be32(0)
             .be32(384).be32(192).be32(0).be32(0)},
        {"packets claiming more than the message holds",
         isoRequest(),
         Bytes()
             .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 36 + 30)
             .le32(0).le32(0).le32(5)
             .le32(192).le32(20).le32(0)
             .le32(192).le32(50).le32(0)
             .le32(192).le32(50).le32(0)
             .raw(counting(30)),
         retSubmit(30, 1, 3, 0, 30, 5, 3, 0)
             .raw(counting(30))
             .be32(0).be32(192).be32(20).be32(0)
             .be32(192).be32(192).be32(10).be32(0xffffffb9)
             .be32(384).be32(192).be32(0).be32(0xffffffb9)},
        {"fewer descriptors than the request's packets",
         isoRequest(),
         Bytes()
             .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 24)
             .le32(0).le32(0).le32(5)
             .le32(192).le32(0).le32(0)
             .le32(192).le32(0).le32(0),
         retSubmit(30, 1, 3, kAnswerStatusMalformed, 0, 0, 3, 0)
             .be32(0).be32(192).be32(0).be32(0xffffffb9)
             .be32(192).be32(192).be32(0).be32(0xffffffb9)
             .be32(384).be32(192).be32(0).be32(0xffffffb9)},
        {"OUT: actual lengths only, no data",
         isoRequest(0),
         Bytes()
             .header(MSG_ISO_TRANSFER_ACK, 0, 30, ADDR, 12 + 36)
             .le32(0).le32(0).le32(5)
             .le32(192).le32(192).le32(0)
             .le32(192).le32(500).le32(0)
             .le32(192).le32(0).le32(0),
         retSubmit(30, 0, 3, 0, 384, 5, 3, 0)
             .be32(0).be32(192).be32(192).be32(0)
             .be32(192).be32(192).be32(192).be32(0xffffffb5)
             .be32(384).be32(192).be32(0).be32(0)},
    };
    // Third case: 30 bytes present; packet 0 takes 20, packet 1 claims 50 but gets 10, and packet
    // 2 gets none, so the last two are marked 0xffffffb9 and the total is 30.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Second case: packet 0 claims 200 against 192, so 192 bytes go and packet 1 is read from
        // offset 200 in the message, for an actual of 192 + 10 = 202.
        EXPECT_EQ(kernelBytes(c.req, c.answer), c.expected);
    }
}

// An answer leaves in one send; its failure text still names the piece the
// send stopped in, and whether some of that piece had gone.
TEST(UsbipAnswerTranslation, SendFailureTextNamesThePiece)
{
    // Two data spans and 32 descriptor entries; retPieceAt numbers the pieces in send order:
    // header 0, each data span, then the descriptors.
    RetSubmit iso;
    iso.data = {DataSpan{45, 10}, DataSpan{70, 5}};
    iso.isoDescriptors.resize(32);
    EXPECT_EQ(retPieceAt(iso, 0), RetPiece::Header);
    EXPECT_EQ(retPieceAt(iso, 1), RetPiece::Data);
    EXPECT_EQ(retPieceAt(iso, 2), RetPiece::Data);
    EXPECT_EQ(retPieceAt(iso, 3), RetPiece::IsoDescriptors);
    RetSubmit noData;
    noData.isoDescriptors.resize(16);
    // With no data the descriptors follow the header directly, at index 1.
    EXPECT_EQ(retPieceAt(noData, 1), RetPiece::IsoDescriptors);

    struct Case {
        uint8_t type;
        RetPiece piece;
        bool partial;
        int err;
        const char* text;  // null: not logged
    } cases[] = {
        {MSG_BULK_INT_TRANSFER_ACK, RetPiece::Header, false, EPIPE, "Send RET_SUBMIT to vhci_hcd failed, error %lu (%s)"},
        {MSG_CONTROL_TRANSFER_ACK, RetPiece::Header, true, EPIPE, "Partial RET_SUBMIT sent to vhci_hcd, error %lu (%s)"},
        {MSG_BULK_INT_TRANSFER_ACK, RetPiece::Data, false, EPIPE, "Failed to send retSubmit IN data, error %lu (%s)"},
        {MSG_CONTROL_TRANSFER_ACK, RetPiece::Data, true, EPIPE,
         "Failed to send entire retSubmit IN data, error %lu (%s)"},
        {MSG_CLEAR_HALT_ACK, RetPiece::Header, false, EPIPE,
         "Send RET_SUBMIT (CLEAR_HALT ACK) to vhci_hcd failed, error %lu (%s)"},
        {MSG_CLEAR_HALT_ACK, RetPiece::Header, true, EPIPE,
         "Partial RET_SUBMIT (CLEAR HALT ACK) sent to vhci_hcd, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::Header, false, EPIPE,
         "Send RET_SUBMIT (ISO_ACK) to vhci_hcd failed, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::Header, true, EPIPE,
         "Partial RET_SUBMIT (ISO_ACK) sent to vhci_hcd, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::Data, false, EPIPE,
         "Send RET_SUBMIT (ISO_ACK data) to vhci_hcd failed, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::Data, true, EPIPE,
         "Partial RET_SUBMIT (ISO_ACK data) sent to vhci_hcd, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::IsoDescriptors, false, EPIPE,
         "Send RET_SUBMIT (ISO_ACK packets) to vhci_hcd failed, error %lu (%s)"},
        {MSG_ISO_TRANSFER_ACK, RetPiece::IsoDescriptors, true, EPIPE,
         "Partial RET_SUBMIT (ISO_ACK packets) sent to vhci_hcd, error %lu (%s)"},
        // A socket already closed by the detach is not worth a line.
        {MSG_BULK_INT_TRANSFER_ACK, RetPiece::Header, false, EBADF, nullptr},
        {MSG_ISO_TRANSFER_ACK, RetPiece::IsoDescriptors, false, EBADF, nullptr},
        {MSG_BULK_INT_TRANSFER_ACK, RetPiece::Data, true, EBADF,
         "Failed to send entire retSubmit IN data, error %lu (%s)"},
    };
    for (const Case& c : cases) {
        // The type and piece choose the wording, and partial switches to the "Partial"/"entire"
        // texts; each is a printf-style format with %lu and %s for the error.
        const char* text = retSendFailureFormat(c.type, c.piece, c.partial, c.err);
        if (c.text == nullptr) {
            // EBADF on a send that had not started yields null and nothing is logged, while a
            // partial data send with EBADF is still logged.
            EXPECT_EQ(text, nullptr) << int(c.type);
        } else {
            EXPECT_STREQ(text, c.text) << int(c.type);
        }
    }
}
