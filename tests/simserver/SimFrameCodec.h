#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simserver {

// How the simulated server frames what it sends. Auto behaves as a real peer:
// messages over 384 bytes go as LZ4 when that shrinks them.
enum class Compression { Raw, Lz4, Auto };

struct FrameSizes {
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
};

// The frame around every message: two little-endian 32-bit sizes, then one
// LZ4 block or the raw message. Pure codec.
class SimFrameCodec {
public:
    static constexpr size_t kSizesLength = 8;
    static constexpr uint32_t kMaxSize = 52428800;
    static constexpr size_t kAutoCompressionLimit = 384;

    static std::vector<uint8_t> encode(const std::vector<uint8_t>& message, Compression mode);
    // Makes a frame of `frame`, which holds kSizesLength bytes of room and
    // then the message: the sizes are filled in, and the message is
    // replaced by its LZ4 block where the mode says so. `scratch` is room for
    // the block; both keep their room from call to call.
    static void frameInPlace(std::vector<uint8_t>& frame, Compression mode, std::vector<uint8_t>& scratch);
    static std::vector<uint8_t> encodeSizes(uint32_t compressedSize, uint32_t uncompressedSize);

    // A frame whose block LZ4 cannot decode: literal-length bytes that run
    // past the end of the block.
    static std::vector<uint8_t> corruptLz4Frame();

    static bool decodeSizes(const uint8_t* in, size_t size, FrameSizes& out, std::string& error);
    // Number of payload bytes that follow the sizes.
    static uint32_t payloadLength(const FrameSizes& sizes);
    // Strict: a raw payload must be exactly uncompressedSize bytes and an LZ4
    // block must decode to exactly uncompressedSize bytes.
    static bool decodePayload(const FrameSizes& sizes, const uint8_t* payload, size_t size,
                              std::vector<uint8_t>& message, std::string& error);
};

}  // namespace simserver
