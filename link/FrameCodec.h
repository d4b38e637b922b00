#pragma once

#include "link/GrowBuffer.h"
#include "link/MessageHeader.h"

#include <cstddef>
#include <cstdint>

// The frame of one message on a server connection: two little-endian 32-bit
// sizes (compressed, 0 when raw; uncompressed), then one LZ4 block or the raw
// message. Pure byte work: no socket, lock or log; callers log the errors.
namespace framecodec {

constexpr uint32_t kMaxMessageSize = 52428800;
constexpr size_t kHeaderSize = 8;
constexpr int32_t kDefaultCompressionLimit = 384;

enum class FrameError {
    None,
    TooBig,      // a message or a received size over kMaxMessageSize
    Corrupt,     // the decoded bytes do not hold the message their header claims
    Decompress,  // the LZ4 block does not decode
    NoMemory,    // a buffer could not be had
    Incomplete,  // (decodeFrame only) the bytes end inside the frame
};

struct FrameSizes {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
};

// Reads the 8 header bytes.
FrameSizes decodeFrameHeader(const uint8_t* bytes);

// Both sizes within kMaxMessageSize; checked before any payload is read.
bool frameSizesAcceptable(const FrameSizes& sizes);

// Bytes that follow the header: the block when compressed, else the message.
uint32_t framePayloadLength(const FrameSizes& sizes);

struct EncodedFrame {
    FrameError error = FrameError::None;
    size_t messageSize = 0;       // 33 + dataLength
    uint32_t compressedSize = 0;  // 0: the message travels raw
    size_t length = 0;            // frame bytes at the start of the frame buffer
};

// Frames a message into frameBuffer, which holds room for the raw frame.
// Messages longer than compressionLimit (compared as unsigned, so a negative
// limit never compresses) are offered to LZ4, which writes its block in place;
// one that would not shrink goes raw. The buffer is reused across calls and
// grows only when a message needs more.
EncodedFrame encodeFrame(const MessageHeader& message, int32_t compressionLimit, GrowBuffer& frameBuffer);

struct DecodedFrame {
    MessagePtr message;
    FrameError error = FrameError::None;
    int lz4Result = 0;  // LZ4's result when error is Decompress
    FrameSizes sizes;   // set by decodeFrame
    size_t consumed = 0;  // decodeFrame: bytes of the frame taken from the stream
};

// Turns a frame's payload into a newly allocated message of exactly
// 33 + dataLength bytes; decoded bytes beyond that are ignored.
DecodedFrame decodeFramePayload(const FrameSizes& sizes, const uint8_t* payload, size_t payloadLength,
                                GrowBuffer& decompressionBuffer);

// One whole frame from the start of a byte stream: header, size limit,
// payload. Incomplete when the bytes end before the frame does.
DecodedFrame decodeFrame(const uint8_t* bytes, size_t length, GrowBuffer& decompressionBuffer);

}  // namespace framecodec
