/*
 * Tests framecodec's encoder and decoder. A frame is two little-endian 32-bit sizes (compressed,
 * then uncompressed) followed by either the raw message or an LZ4 block. The encoder picks raw or
 * LZ4 from a size limit and writes into a caller's GrowBuffer that it grows only when needed. The
 * decoder checks every length and reports None, Incomplete, Corrupt, TooBig or Decompress.
 * makeMessage builds messages of a given total size; decode runs decodeFrame on a string with a
 * fresh scratch buffer.
 */
#include "FrameBytes.h"

#include "link/FrameCodec.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <string>
#include <vector>

using namespace framecodec;

namespace {

enum class Fill { Zeros, Random };

MessagePtr makeMessage(uint32_t totalSize, Fill fill, uint32_t seed = 1)
{
    // allocMessage takes a type and a data length, so the 33-byte header is subtracted: a total of
    // 384 gives 351 data bytes. Any totalSize below 33 would wrap.
    MessagePtr m = allocMessage(16, totalSize - 33);
    m->setAddress(0x01020304);
    m->setRequestHandle(seed);
    // Scrambling every byte but the data length leaves LZ4 nothing to shrink; the seed doubles as
    // request handle so messages of one size still differ.
    if (fill == Fill::Random)
        scramble(*m, seed);
    return m;
}

DecodedFrame decode(const std::string& bytes)
{
    GrowBuffer scratch;
    return decodeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), scratch);
}

}  // namespace

TEST(FrameCodec, EncodeChoosesRawOrLz4AndRoundTrips)
{
    struct Case {
        const char* name;
        uint32_t size;
        Fill fill;
        int32_t limit;
        bool compressed;
    };
    // Going by these cases, the limit is the largest size sent raw: 384 goes raw and 385 goes as
    // LZ4. Limit 0 sends even a 33-byte header through LZ4, and a negative limit never compresses.
    // Random data above the limit still goes raw, because LZ4 cannot make it smaller.
    const Case cases[] = {
        {"at the default limit goes raw", 384, Fill::Zeros, 384, false},
        {"one byte over goes as LZ4", 385, Fill::Zeros, 384, true},
        {"incompressible goes raw", 4096, Fill::Random, 384, false},
        {"limit 0 offers a bare header to LZ4", 33, Fill::Zeros, 0, true},
        {"negative limit never compresses", 100000, Fill::Zeros, -1, false},
        {"large compressible", 1 << 20, Fill::Zeros, 384, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr m = makeMessage(c.size, c.fill);
        GrowBuffer frameBuffer;
        EncodedFrame f = encodeFrame(*m, c.limit, frameBuffer);
        ASSERT_EQ(f.error, FrameError::None);
        EXPECT_EQ(f.messageSize, c.size);
        // A compressed size of 0 marks a raw frame.
        EXPECT_EQ(f.compressedSize != 0, c.compressed);
        const std::string bytes(reinterpret_cast<const char*>(frameBuffer.data()), f.length);
        const FrameSizes sizes = decodeFrameHeader(frameBuffer.data());
        EXPECT_EQ(sizes.compressedSize, f.compressedSize);
        EXPECT_EQ(sizes.uncompressedSize, c.size);
        if (c.compressed) {
            EXPECT_LT(f.compressedSize, c.size);
            // A compressed frame is the 8-byte size header plus the LZ4 block only.
            EXPECT_EQ(f.length, 8u + f.compressedSize);
        } else {
            ASSERT_EQ(f.length, 8u + c.size);
            // A raw frame carries the message bytes verbatim after the 8-byte header.
            EXPECT_TRUE(bytes.substr(8) == bytesOf(*m));
        }
        DecodedFrame d = decode(bytes);
        ASSERT_EQ(d.error, FrameError::None);
        // Decoding must consume exactly the encoded frame, no more and no less.
        EXPECT_EQ(d.consumed, f.length);
        EXPECT_TRUE(bytesOf(*d.message) == bytesOf(*m));
    }
}

TEST(FrameCodec, EncodeRefusesMessagesOverTheLimit)
{
    GrowBuffer frameBuffer;
    // kMaxMessageSize itself is accepted; only a larger message is refused.
    MessagePtr atLimit = makeMessage(kMaxMessageSize, Fill::Zeros);
    EncodedFrame ok = encodeFrame(*atLimit, 384, frameBuffer);
    EXPECT_EQ(ok.error, FrameError::None);
    // Frees the first maximum-size message before the second is made, so the two never exist at
    // once.
    atLimit.reset();

    GrowBuffer untouched;
    MessagePtr over = makeMessage(kMaxMessageSize + 1, Fill::Zeros);
    EncodedFrame refused = encodeFrame(*over, 384, untouched);
    EXPECT_EQ(refused.error, FrameError::TooBig);
    EXPECT_EQ(refused.messageSize, kMaxMessageSize + 1u);
    // A capacity of 0 shows that the refusal comes before the frame buffer is grown.
    EXPECT_EQ(untouched.capacity(), 0u);
}

TEST(FrameCodec, BuffersAreReusedAndGrowToExactSize)
{
    GrowBuffer frameBuffer;
    MessagePtr big = makeMessage(3000, Fill::Random, 1);
    ASSERT_EQ(encodeFrame(*big, 384, frameBuffer).error, FrameError::None);
    // 3008 = 3000 message bytes + 8 header bytes. Random data goes raw, and the buffer grows to
    // exactly that size.
    EXPECT_EQ(frameBuffer.capacity(), 3008u);
    const uint8_t* frameBlock = frameBuffer.data();

    // Steady state: the same and smaller messages, compressible or not, use
    // the same block.
    for (uint32_t size : {3000u, 1000u, 3000u, 33u}) {
        MessagePtr m = makeMessage(size, Fill::Random, size);
        ASSERT_EQ(encodeFrame(*m, 384, frameBuffer).error, FrameError::None);
        EXPECT_EQ(frameBuffer.data(), frameBlock);
    }
    // A compressible message of the same size needs even less room, so the block stays the same.
    MessagePtr zeros = makeMessage(3000, Fill::Zeros);
    ASSERT_EQ(encodeFrame(*zeros, 384, frameBuffer).error, FrameError::None);
    EXPECT_EQ(frameBuffer.data(), frameBlock);
    MessagePtr bigger = makeMessage(5000, Fill::Random, 9);
    ASSERT_EQ(encodeFrame(*bigger, 384, frameBuffer).error, FrameError::None);
    // A larger message grows the buffer again, once more to exactly 5000 + 8.
    EXPECT_EQ(frameBuffer.capacity(), 5008u);
}

TEST(FrameCodec, DecodeChecksEveryLength)
{
    // 43 bytes whose header claims 10 data bytes: 33 + 10 = 43, an exact message.
    const std::string header43 = messageImage(43, 10, 5);
    // The first 40 bytes of an LZ4 block for a 2000-byte image (1967 = 2000 - 33). LZ4 runs out of
    // input partway through.
    const std::string cutBlock = lz4Block(messageImage(2000, 1967, 5)).substr(0, 40);
    struct Case {
        const char* name;
        std::string bytes;
        FrameError error;
        size_t messageSize;  // when decoded
        std::string expected;  // message bytes when decoded
    };
    // The raw payload may exceed the message: with 200 bytes claiming 10, only 43 are taken. A
    // message needing more than the payload holds is Corrupt, as with 40 bytes claiming 100 (133
    // needed). Sizes over the limit are TooBig before any missing bytes are noticed. An LZ4 output
    // longer than the uncompressed size is a Decompress failure, while a shorter output is judged
    // by its own header: 60 bytes claiming 67 need 100 and are Corrupt.
    const Case cases[] = {
        {"raw 200 bytes claiming 10 yields 43", frame(0, 200, messageImage(200, 10, 5)), FrameError::None, 43,
         messageImage(200, 10, 5).substr(0, 43)},
        {"raw exact", frame(0, 43, header43), FrameError::None, 43, header43},
        {"raw 40 bytes claiming 100", frame(0, 40, messageImage(40, 100, 5)), FrameError::Corrupt, 0, ""},
        {"raw shorter than a header", frame(0, 20, messageImage(20, 0, 5)), FrameError::Corrupt, 0, ""},
        {"both sizes 0", frame(0, 0, ""), FrameError::Corrupt, 0, ""},
        {"compressed size over the limit", frame(kMaxMessageSize + 1, 10, ""), FrameError::TooBig, 0, ""},
        {"uncompressed size over the limit", frame(0, kMaxMessageSize + 1, ""), FrameError::TooBig, 0, ""},
        {"largest raw size, bytes missing", frame(0, kMaxMessageSize, "abc"), FrameError::Incomplete, 0, ""},
        {"header cut short", std::string("\0\0\0\0\x2b\0", 6), FrameError::Incomplete, 0, ""},
        {"payload cut short", frame(0, 43, header43.substr(0, 42)), FrameError::Incomplete, 0, ""},
        {"LZ4 block", frame(static_cast<uint32_t>(lz4Block(header43).size()), 43, lz4Block(header43)),
         FrameError::None, 43, header43},
        {"LZ4 decodes shorter than claimed size", frame(static_cast<uint32_t>(lz4Block(header43).size()), 1000,
                                                        lz4Block(header43)),
         FrameError::None, 43, header43},
        {"LZ4 decodes to a message claiming more", frame(static_cast<uint32_t>(lz4Block(messageImage(60, 100, 5)).size()), 60,
                                                         lz4Block(messageImage(60, 100, 5))),
         FrameError::Corrupt, 0, ""},
        {"LZ4 decodes longer than claimed size", frame(static_cast<uint32_t>(lz4Block(header43).size()), 42,
                                                       lz4Block(header43)),
         FrameError::Decompress, 0, ""},
        {"LZ4 block ending before the length its header and frame claim",
         frame(static_cast<uint32_t>(lz4Block(messageImage(60, 67, 5)).size()), 100, lz4Block(messageImage(60, 67, 5))),
         FrameError::Corrupt, 0, ""},
        {"LZ4 block cut after its header", frame(static_cast<uint32_t>(cutBlock.size()), 2000, cutBlock),
         FrameError::Decompress, 0, ""},
        {"LZ4 garbage", frame(5, 100, std::string(5, '\xff')), FrameError::Decompress, 0, ""},
        {"LZ4 claiming nothing decoded", frame(1, 0, std::string(1, '\0')), FrameError::Corrupt, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedFrame d = decode(c.bytes);
        EXPECT_EQ(d.error, c.error);
        // A message comes back exactly when the error is None.
        ASSERT_EQ(static_cast<bool>(d.message), c.error == FrameError::None);
        if (d.message) {
            EXPECT_EQ(d.message->size(), c.messageSize);
            EXPECT_EQ(bytesOf(*d.message), c.expected);
        }
        if (c.error == FrameError::Decompress) {
            // A Decompress failure carries LZ4's negative return value.
            EXPECT_LT(d.lz4Result, 0);
        }
    }
}

TEST(FrameCodec, DecodeReportsLz4ResultAndFramesFollowBackToBack)
{
    const std::string garbage(5, '\xff');
    char out[100];
    // The expected code is taken from LZ4 itself on the same input, so the test does not depend on
    // one particular negative value.
    const int expected = LZ4_decompress_safe(garbage.data(), out, 5, 100);
    ASSERT_LT(expected, 0);
    DecodedFrame bad = decode(frame(5, 100, garbage));
    EXPECT_EQ(bad.lz4Result, expected);
    // The frame's sizes are reported even when decompression fails.
    EXPECT_EQ(bad.sizes.compressedSize, 5u);
    EXPECT_EQ(bad.sizes.uncompressedSize, 100u);

    // b claims 1967 = 2000 - 33 data bytes, so it is an exact message that compresses well.
    const std::string a = messageImage(50, 17, 5), b = messageImage(2000, 1967, 5);
    const std::string stream = frame(0, 50, a) + frame(static_cast<uint32_t>(lz4Block(b).size()), 2000, lz4Block(b));
    GrowBuffer scratch;
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
    DecodedFrame first = decodeFrame(p, stream.size(), scratch);
    ASSERT_EQ(first.error, FrameError::None);
    EXPECT_EQ(bytesOf(*first.message), a);
    // The second frame starts at the first one's consumed count, and both decodes share one
    // scratch buffer.
    DecodedFrame second = decodeFrame(p + first.consumed, stream.size() - first.consumed, scratch);
    ASSERT_EQ(second.error, FrameError::None);
    EXPECT_EQ(bytesOf(*second.message), b);
    // Together the two consumed counts cover the stream, so no byte is skipped or left over.
    EXPECT_EQ(first.consumed + second.consumed, stream.size());
}
