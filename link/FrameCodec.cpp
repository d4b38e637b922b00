/*
 * Turns messages into frames and frames back into messages. encodeFrame writes the 8-byte size
 * header, then either an LZ4 block or the raw bytes, into a GrowBuffer reused across calls.
 * decodeFrame checks that a stream holds a whole frame, then hands the payload to
 * decodeFramePayload. That function rebuilds the message either straight into a newly allocated
 * message or through the decompression buffer. Every failure comes back as a FrameError in the
 * result, with nothing thrown or logged.
 */
#include "link/FrameCodec.h"

#include "link/LittleEndian.h"

#include <lz4.h>

#include <cstring>

namespace framecodec {

FrameSizes decodeFrameHeader(const uint8_t* bytes)
{
    FrameSizes sizes;
    sizes.compressedSize = le::get32(bytes);
    sizes.uncompressedSize = le::get32(bytes + 4);
    return sizes;
}

// Applied to sizes read from the wire before any buffer is reserved, so a header claiming more
// than kMaxMessageSize cannot make the decoder allocate that much.
bool frameSizesAcceptable(const FrameSizes& sizes)
{
    return sizes.compressedSize <= kMaxMessageSize && sizes.uncompressedSize <= kMaxMessageSize;
}

uint32_t framePayloadLength(const FrameSizes& sizes)
{
    // A compressed size of 0 marks a raw frame, whose payload is the whole message. For example,
    // sizes {0, 45} give 45 payload bytes, and {20, 45} give 20.
    return sizes.compressedSize != 0 ? sizes.compressedSize : sizes.uncompressedSize;
}

EncodedFrame encodeFrame(const MessageHeader& message, int32_t compressionLimit, GrowBuffer& frameBuffer)
{
    EncodedFrame frame;
    frame.messageSize = message.size();
    if (frame.messageSize > kMaxMessageSize) {
        frame.error = FrameError::TooBig;
        return frame;
    }
    // The check above keeps messageSize within kMaxMessageSize, so this narrowing to 32 bits loses
    // nothing.
    const auto size = static_cast<uint32_t>(frame.messageSize);
    // Room for the raw frame, which the LZ4 block, written in place, never
    // exceeds.
    if (!frameBuffer.reserve(kHeaderSize + size)) {
        frame.error = FrameError::NoMemory;
        return frame;
    }
    uint8_t* payload = frameBuffer.data() + kHeaderSize;
    // The limit is compared as unsigned. With the default of 384, a 400-byte message is offered to
    // LZ4 and a 384-byte one is not; a limit of -1 becomes 4294967295, so nothing compresses.
    if (size > static_cast<uint32_t>(compressionLimit)) {
        // The destination holds no more than the message itself, so a message
        // that would not shrink gives 0 and goes raw without a second try.
        int r = LZ4_compress_default(reinterpret_cast<const char*>(message.bytes()), reinterpret_cast<char*>(payload),
                                     static_cast<int>(size), static_cast<int>(size));
        if (r > 0)
            frame.compressedSize = static_cast<uint32_t>(r);
    }
    if (frame.compressedSize == 0)
        std::memcpy(payload, message.bytes(), size);
    // For example, a 400-byte message compressed to 120 bytes gives a 128-byte frame; sent raw, it
    // gives 408.
    frame.length = kHeaderSize + (frame.compressedSize != 0 ? frame.compressedSize : size);
    // The uncompressed size always goes into the header as the message size, even when the frame
    // is raw.
    le::put32(frameBuffer.data(), frame.compressedSize);
    le::put32(frameBuffer.data() + 4, size);
    return frame;
}

DecodedFrame decodeFramePayload(const FrameSizes& sizes, const uint8_t* payload, size_t payloadLength,
                                GrowBuffer& decompressionBuffer)
{
    DecodedFrame frame;
    frame.sizes = sizes;
    if (!frameSizesAcceptable(sizes)) {
        frame.error = FrameError::TooBig;
        return frame;
    }
    // The payload must hold at least the bytes the header announces; any bytes beyond that are
    // ignored.
    if (payloadLength < framePayloadLength(sizes)) {
        frame.error = FrameError::Corrupt;
        return frame;
    }

    const uint8_t* decoded = payload;
    size_t decodedSize = framePayloadLength(sizes);
    // This direct path serves only compressed blocks that can hold a header. Raw frames and
    // shorter blocks go to the general path below.
    if (sizes.compressedSize != 0 && sizes.uncompressedSize >= MessageHeader::kSize) {
        // The usual block holds exactly its message: decoded straight into
        // the message's own block, the header first to learn its length.
        uint8_t header[MessageHeader::kSize];
        const int r = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(payload),
                                                  reinterpret_cast<char*>(header),
                                                  static_cast<int>(sizes.compressedSize),
                                                  static_cast<int>(sizeof header), static_cast<int>(sizeof header));
        // The header's dataLength must account for the uncompressed size exactly: uncompressedSize
        // 45 needs dataLength 12. If it does not, or the partial decode fails, the general path
        // below decides the error.
        if (r == static_cast<int>(sizeof header) &&
            MessageHeader::kSize + static_cast<uint64_t>(le::get32(header + MessageHeader::kDataLengthOffset)) ==
                sizes.uncompressedSize) {
            MessagePtr message = allocMessageWithHeader(header);
            if (!message) {
                frame.error = FrameError::NoMemory;
                return frame;
            }
            const int whole = LZ4_decompress_safe(reinterpret_cast<const char*>(payload),
                                                  reinterpret_cast<char*>(message->bytes()),
                                                  static_cast<int>(sizes.compressedSize),
                                                  static_cast<int>(sizes.uncompressedSize));
            // The whole block decodes to the same first bytes; the length is
            // put back all the same, as the block is freed by it.
            const uint32_t dataLength = sizes.uncompressedSize - static_cast<uint32_t>(MessageHeader::kSize);
            // If the full decode's header disagrees with the one read first, the frame is refused
            // as Corrupt rather than trusted.
            const bool sameLength = message->dataLength() == dataLength;
            le::put32(message->bytes() + MessageHeader::kDataLengthOffset, dataLength);
            if (whole < 0) {
                frame.error = FrameError::Decompress;
                frame.lz4Result = whole;
            } else if (static_cast<uint32_t>(whole) != sizes.uncompressedSize || !sameLength) {
                frame.error = FrameError::Corrupt;
            } else {
                frame.message = std::move(message);
            }
            return frame;
        }
    }
    // General path: the block is decoded into the reused buffer, then copyMessage copies the
    // message out at its real length.
    if (sizes.compressedSize != 0) {
        if (!decompressionBuffer.reserve(sizes.uncompressedSize)) {
            frame.error = FrameError::NoMemory;
            return frame;
        }
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(payload),
                                    reinterpret_cast<char*>(decompressionBuffer.data()),
                                    static_cast<int>(sizes.compressedSize),
                                    static_cast<int>(sizes.uncompressedSize));
        if (r < 0) {
            frame.error = FrameError::Decompress;
            frame.lz4Result = r;
            return frame;
        }
        decoded = decompressionBuffer.data();
        // decodedSize takes LZ4's actual output count, which may fall short of uncompressedSize.
        // The checks below then decide whether the output still holds a header and its data.
        decodedSize = static_cast<size_t>(r);
    }

    // copyMessage checks the header's dataLength against the decoded bytes.
    if (decodedSize < MessageHeader::kSize) {
        frame.error = FrameError::Corrupt;
        return frame;
    }
    uint32_t dataLength = le::get32(decoded + MessageHeader::kDataLengthOffset);
    // The sum is widened to 64 bits so that a dataLength near 2^32 cannot wrap it. For example,
    // decodedSize 45 accepts a dataLength of at most 12.
    if (MessageHeader::kSize + static_cast<uint64_t>(dataLength) > decodedSize) {
        frame.error = FrameError::Corrupt;
        return frame;
    }
    frame.message = copyMessage(decoded, decodedSize);
    if (!frame.message)
        frame.error = FrameError::NoMemory;
    return frame;
}

DecodedFrame decodeFrame(const uint8_t* bytes, size_t length, GrowBuffer& decompressionBuffer)
{
    DecodedFrame frame;
    if (length < kHeaderSize) {
        frame.error = FrameError::Incomplete;
        return frame;
    }
    FrameSizes sizes = decodeFrameHeader(bytes);
    if (!frameSizesAcceptable(sizes)) {
        frame.sizes = sizes;
        frame.error = FrameError::TooBig;
        return frame;
    }
    size_t payloadLength = framePayloadLength(sizes);
    // length was already found to be at least kHeaderSize, so this subtraction cannot underflow.
    if (length - kHeaderSize < payloadLength) {
        frame.sizes = sizes;
        frame.error = FrameError::Incomplete;
        return frame;
    }
    // The assignment replaces the whole result, including sizes. consumed is set afterwards, so it
    // counts header plus payload even when decoding failed: {0, 45} consumes 53 bytes. The earlier
    // returns leave consumed at 0.
    frame = decodeFramePayload(sizes, bytes + kHeaderSize, payloadLength, decompressionBuffer);
    frame.consumed = kHeaderSize + payloadLength;
    return frame;
}

}  // namespace framecodec
