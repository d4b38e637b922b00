/*
 * Builds and reads frames, each made of an 8-byte prefix (compressed size, then uncompressed size,
 * both little-endian 32-bit) followed by the payload. A compressed size of 0 marks a raw payload
 * of uncompressedSize bytes; otherwise the payload is an LZ4 block of compressedSize bytes. A
 * reader calls decodeSizes on the prefix, reads payloadLength bytes, and then calls decodePayload.
 */
#include "SimFrameCodec.h"

#include "SimBytes.h"

#include <lz4.h>

#include <algorithm>

namespace simserver {

std::vector<uint8_t> SimFrameCodec::encodeSizes(uint32_t compressedSize, uint32_t uncompressedSize)
{
    std::vector<uint8_t> out(kSizesLength);
    bytes::putU32(&out[0], compressedSize);
    bytes::putU32(&out[4], uncompressedSize);
    return out;
}

// Copies the message in after room for the prefix, and uses a scratch buffer that is thrown away
// afterwards.
std::vector<uint8_t> SimFrameCodec::encode(const std::vector<uint8_t>& message, Compression mode)
{
    std::vector<uint8_t> frame(kSizesLength + message.size());
    std::copy(message.begin(), message.end(), frame.begin() + kSizesLength);
    std::vector<uint8_t> scratch;
    frameInPlace(frame, mode, scratch);
    return frame;
}

// frame must hold kSizesLength bytes of room followed by the message. scratch is the caller's
// buffer, which keeps its capacity across calls.
void SimFrameCodec::frameInPlace(std::vector<uint8_t>& frame, Compression mode, std::vector<uint8_t>& scratch)
{
    const size_t messageSize = frame.size() - kSizesLength;
    const auto size = static_cast<uint32_t>(messageSize);
    bool compress = mode == Compression::Lz4 ||
                    (mode == Compression::Auto && messageSize > kAutoCompressionLimit);
    int compressed = 0;
    // Messages larger than LZ4's input limit go raw, even in Lz4 mode.
    if (compress && messageSize <= static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
        // Auto gives LZ4 only the message's own size, so a block that would
        // not shrink fails and the message goes raw; Lz4 always compresses.
        int capacity = mode == Compression::Lz4 ? LZ4_compressBound(static_cast<int>(size))
                                                : static_cast<int>(size);
        // An empty message gives capacity 0, so scratch is given one byte to keep its data pointer
        // usable.
        scratch.resize(static_cast<size_t>(capacity > 0 ? capacity : 1));
        int r = LZ4_compress_default(reinterpret_cast<const char*>(frame.data() + kSizesLength),
                                     reinterpret_cast<char*>(scratch.data()),
                                     static_cast<int>(size), capacity);
        // A result of 0 or less leaves the raw message in place and compressed at 0, which marks
        // the frame as raw.
        if (r > 0) {
            compressed = r;
            frame.resize(kSizesLength + static_cast<size_t>(r));
            std::copy(scratch.begin(), scratch.begin() + r, frame.begin() + kSizesLength);
        }
    }
    // Written last because the compressed size is known only now.
    bytes::putU32(&frame[0], static_cast<uint32_t>(compressed));
    bytes::putU32(&frame[4], size);
}

std::vector<uint8_t> SimFrameCodec::corruptLz4Frame()
{
    std::vector<uint8_t> frame(kSizesLength + 16, 0xff);
    bytes::putU32(&frame[0], 16);
    bytes::putU32(&frame[4], 33 + 16);
    return frame;
}

// Rejects either size above kMaxSize, and an uncompressedSize of 0. A compressedSize of 0 is
// allowed and means raw. out changes only on success.
bool SimFrameCodec::decodeSizes(const uint8_t* in, size_t size, FrameSizes& out, std::string& error)
{
    if (size < kSizesLength) {
        error = "frame sizes need 8 bytes, got " + std::to_string(size);
        return false;
    }
    FrameSizes s;
    s.compressedSize = bytes::getU32(&in[0]);
    s.uncompressedSize = bytes::getU32(&in[4]);
    if (s.compressedSize > kMaxSize || s.uncompressedSize > kMaxSize) {
        error = "frame over the size limit: compressedSize=" + std::to_string(s.compressedSize) +
                " uncompressedSize=" + std::to_string(s.uncompressedSize);
        return false;
    }
    if (s.uncompressedSize == 0) {
        error = "frame with uncompressedSize 0 (compressedSize=" +
                std::to_string(s.compressedSize) + ")";
        return false;
    }
    out = s;
    return true;
}

uint32_t SimFrameCodec::payloadLength(const FrameSizes& sizes)
{
    return sizes.compressedSize != 0 ? sizes.compressedSize : sizes.uncompressedSize;
}

// Checks the uncompressed size of 0 again, so sizes that did not pass through decodeSizes are
// still rejected. Decoding is bounded by uncompressedSize, and a block that decodes to fewer
// bytes, such as 40 where the frame says 49, is caught by the last check.
bool SimFrameCodec::decodePayload(const FrameSizes& sizes, const uint8_t* payload, size_t size,
                                  std::vector<uint8_t>& message, std::string& error)
{
    if (size != payloadLength(sizes)) {
        error = "frame payload of " + std::to_string(size) + " bytes, expected " +
                std::to_string(payloadLength(sizes));
        return false;
    }
    if (sizes.uncompressedSize == 0) {
        error = "frame with uncompressedSize 0";
        return false;
    }
    if (sizes.compressedSize == 0) {
        message.assign(payload, payload + size);
        return true;
    }
    message.resize(sizes.uncompressedSize);
    int r = LZ4_decompress_safe(reinterpret_cast<const char*>(payload),
                                reinterpret_cast<char*>(message.data()),
                                static_cast<int>(sizes.compressedSize),
                                static_cast<int>(sizes.uncompressedSize));
    if (r < 0) {
        error = "LZ4 block does not decode (" + std::to_string(r) + "), compressedSize=" +
                std::to_string(sizes.compressedSize) + " uncompressedSize=" +
                std::to_string(sizes.uncompressedSize);
        return false;
    }
    if (static_cast<uint32_t>(r) != sizes.uncompressedSize) {
        error = "LZ4 block decodes to " + std::to_string(r) + " bytes, frame says " +
                std::to_string(sizes.uncompressedSize);
        return false;
    }
    return true;
}

}  // namespace simserver
