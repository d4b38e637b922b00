/*
 * Checks the USB/IP header codec: a 48-byte big-endian header is parsed into a UsbipHeader and
 * rebuilt byte for byte, answers to submit and unlink are built from a request, and isochronous
 * descriptors are parsed and rebuilt. The last test covers submitBody, which checks a submit
 * header and says how many OUT data bytes and descriptor bytes follow it, before any body is read.
 * Expected byte streams are written with the Bytes helper, so each word appears in wire order.
 */
#include "usbip/UsbipHeader.h"

#include "UsbipBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Every word holds a different value, so a field read from the wrong place or in the wrong byte
// order would fail one of the checks below.
TEST(UsbipHeader, ParsesEveryWordBigEndianAndBuildsTheSameBytes)
{
    const std::vector<uint8_t> wire = Bytes()
                                          .be32(1)           // command
                                          .be32(0x01020304)  // seqnum
                                          .be32(0x00010005)  // devid
                                          .be32(1)           // direction
                                          .be32(2)           // ep
                                          .be32(0x00000201)  // transfer_flags
                                          .be32(512)         // transfer_buffer_length
                                          .be32(0xfffffffe)  // start_frame
                                          .be32(3)           // number_of_packets
                                          .be32(8)           // interval
                                          .raw({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
    // Ten 4-byte words plus the 8 setup bytes give 40 + 8 = 48 bytes.
    ASSERT_EQ(wire.size(), kUsbipHeaderSize);
    const auto h = parseUsbipHeader(wire.data(), wire.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->command, USBIP_CMD_SUBMIT);
    EXPECT_EQ(h->seqnum, 0x01020304u);
    EXPECT_EQ(h->devid, 0x00010005u);
    // devid 0x00010005 gives slot 5, which is the value of its low 16 bits.
    EXPECT_EQ(h->slot(), 5);
    EXPECT_EQ(h->direction, USBIP_DIR_IN);
    EXPECT_EQ(h->ep, 2u);
    // The IN direction adds 0x80 to endpoint number 2, giving 0x82.
    EXPECT_EQ(h->endpointAddress(), 0x82);
    EXPECT_EQ(h->transferFlags, 0x201u);
    EXPECT_EQ(h->transferBufferLength, 512);
    // The word 0xfffffffe is read as a signed 32-bit value, so it comes back as -2.
    EXPECT_EQ(h->startFrame, -2);
    EXPECT_EQ(h->numberOfPackets, 3);
    EXPECT_EQ(h->interval, 8);
    EXPECT_EQ(h->setup, (std::array<uint8_t, 8>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));

    const auto rebuilt = buildUsbipHeader(*h);
    // Rebuilding the parsed header must reproduce the original 48 bytes exactly.
    EXPECT_EQ(std::vector<uint8_t>(rebuilt.begin(), rebuilt.end()), wire);
}

TEST(UsbipHeader, FewerThan48BytesGiveNoHeader)
{
    // The buffer is always full size, so each failure below comes from the length argument alone;
    // 47 is one byte short.
    const std::vector<uint8_t> bytes(kUsbipHeaderSize, 0);
    for (size_t length : {size_t(0), size_t(1), size_t(47)})
        EXPECT_FALSE(parseUsbipHeader(bytes.data(), length)) << length;
    // A null pointer gives no header even when the length is enough.
    EXPECT_FALSE(parseUsbipHeader(nullptr, kUsbipHeaderSize));
    EXPECT_TRUE(parseUsbipHeader(bytes.data(), kUsbipHeaderSize));
}

TEST(UsbipHeader, AnswersCarryTheirOwnFields)
{
    UsbipHeader request;
    request.command = USBIP_CMD_SUBMIT;
    request.seqnum = 77;
    request.devid = 0x00020004;
    request.direction = 1;
    request.ep = 3;
    request.transferFlags = 0x55;
    request.transferBufferLength = 64;
    request.setup = {1, 2, 3, 4, 5, 6, 7, 8};
    // The expected RET_SUBMIT has command 3 and copies seqnum, devid, direction 1 and ep 3. The
    // remaining 28 bytes are zero, so the request's flags 0x55, its length 64 and its setup bytes
    // are not carried into the answer.
    const auto ret = buildUsbipHeader(makeRetSubmit(request));
    EXPECT_EQ(std::vector<uint8_t>(ret.begin(), ret.end()),
              Bytes().be32(3).be32(77).be32(0x00020004).be32(1).be32(3).zeros(28).get());

    UsbipHeader unlink;
    unlink.command = USBIP_CMD_UNLINK;
    unlink.seqnum = 90;
    unlink.devid = 0x00020004;
    unlink.transferFlags = 77;  // the request to unlink
    // For an unlink, the word in the transfer_flags position holds the seqnum of the request to
    // unlink.
    EXPECT_EQ(unlink.unlinkSeqnum(), 77u);
    // The expected answer is command 4 with the unlink's own seqnum 90 and devid, then 0 and 1
    // from the two arguments, then the word 0xffffff98. Twenty-four zero bytes bring it to 48.
    const auto retUnlink = buildUsbipHeader(makeRetUnlink(unlink, 0, 1));
    EXPECT_EQ(std::vector<uint8_t>(retUnlink.begin(), retUnlink.end()),
              Bytes().be32(4).be32(90).be32(0x00020004).be32(0).be32(1).be32(0xffffff98).zeros(24).get());
}

// Each descriptor is four big-endian words: offset, length, actual length and status. The second
// descriptor's status 0xffffffee reads as -18. The count must use up exactly the bytes given: 3
// needs 48 bytes, one byte less than 32 fails, and 1 leaves 16 bytes over.
TEST(UsbipHeader, IsoDescriptorsNeedExactlyTheirBytes)
{
    const std::vector<uint8_t> wire =
        Bytes().be32(0).be32(192).be32(100).be32(0).be32(192).be32(192).be32(0).be32(0xffffffee);
    const auto parsed = parseIsoDescriptors(wire.data(), wire.size(), 2);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].length, 192u);
    EXPECT_EQ((*parsed)[0].actualLength, 100u);
    EXPECT_EQ((*parsed)[1].offset, 192u);
    EXPECT_EQ((*parsed)[1].status, -18);
    EXPECT_EQ(buildIsoDescriptors(*parsed), wire);

    EXPECT_FALSE(parseIsoDescriptors(wire.data(), wire.size(), 3));
    EXPECT_FALSE(parseIsoDescriptors(wire.data(), wire.size() - 1, 2));
    EXPECT_FALSE(parseIsoDescriptors(wire.data(), wire.size(), 1));
    // SIZE_MAX / 8 descriptors would wrap the byte count when multiplied by 16. The parse must
    // fail rather than accept the short buffer.
    EXPECT_FALSE(parseIsoDescriptors(wire.data(), wire.size(), SIZE_MAX / 8));
    // Zero descriptors need zero bytes, so a null pointer is accepted.
    EXPECT_TRUE(parseIsoDescriptors(nullptr, 0, 0));
}

// outLength is the transfer length for OUT and 0 for IN. descriptorBytes is 16 per packet, for
// example 3 packets give 48 and 8 give 128. Direction must be 0 or 1 and the endpoint below 16.
// The size limit falls between 52428800 - 50 and 52428800 OUT bytes. A packet count of 0x7fffffff
// is caught by the same limit.
TEST(UsbipHeader, SubmitBodyIsCheckedBeforeAnythingIsRead)
{
    struct Case {
        const char* name;
        uint32_t direction;
        uint32_t ep;
        int32_t length;
        int32_t packets;
        SubmitBodyError error;
        size_t outLength;
        size_t descriptorBytes;
    };
    const Case cases[] = {
        {"IN reads no data", 1, 1, 512, 0, SubmitBodyError::None, 0, 0},
        {"OUT reads its data", 0, 1, 512, 0, SubmitBodyError::None, 512, 0},
        {"OUT of nothing", 0, 0, 0, 0, SubmitBodyError::None, 0, 0},
        {"iso OUT: data then descriptors", 0, 3, 300, 3, SubmitBodyError::None, 300, 48},
        {"iso IN: descriptors only", 1, 3, 1536, 8, SubmitBodyError::None, 0, 128},
        {"direction 2", 2, 1, 0, 0, SubmitBodyError::BadDirection, 0, 0},
        {"endpoint 16", 1, 16, 0, 0, SubmitBodyError::BadEndpoint, 0, 0},
        {"negative length", 0, 1, -1, 0, SubmitBodyError::BadLength, 0, 0},
        {"negative packet count", 1, 3, 0, -1, SubmitBodyError::BadPacketCount, 0, 0},
        {"OUT data over the frame limit", 0, 1, 52428800, 0, SubmitBodyError::TooLarge, 0, 0},
        {"packet count over the frame limit", 1, 3, 0, 0x7fffffff, SubmitBodyError::TooLarge, 0, 0},
        {"largest OUT that fits", 0, 1, 52428800 - 50, 0, SubmitBodyError::None, 52428800 - 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbipHeader h;
        h.command = USBIP_CMD_SUBMIT;
        h.direction = c.direction;
        h.ep = c.ep;
        h.transferBufferLength = c.length;
        h.numberOfPackets = c.packets;
        const SubmitBody body = submitBody(h);
        EXPECT_EQ(body.error, c.error);
        EXPECT_EQ(body.outLength, c.outLength);
        EXPECT_EQ(body.descriptorBytes(), c.descriptorBytes);
    }
}
