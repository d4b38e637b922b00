#pragma once

// Frames and message images as they come off the wire, for the framing tests.
#include "link/MessageHeader.h"

#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline void putLE(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// The frame's two sizes, then what it carries.
inline std::string frame(uint32_t compressedSize, uint32_t uncompressedSize, const std::string& payload)
{
    std::string out;
    putLE(out, compressedSize);
    putLE(out, uncompressedSize);
    return out + payload;
}

// A raw message image of `size` bytes whose header claims `claimed` data
// bytes; `seed` varies the other bytes.
inline std::string messageImage(size_t size, uint32_t claimed, char seed)
{
    std::string image(size, '\0');
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<char>(i * 13 + seed);
    if (size >= 33) {
        std::string length;
        putLE(length, claimed);
        image.replace(29, 4, length);
    }
    return image;
}

inline std::string lz4Block(const std::string& data)
{
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))), '\0');
    int n = LZ4_compress_default(data.data(), &out[0], static_cast<int>(data.size()), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string bytesOf(const MessageHeader& m)
{
    return std::string(reinterpret_cast<const char*>(m.bytes()), m.size());
}

// Every byte but the data length made random, so that LZ4 finds nothing to shrink.
inline void scramble(MessageHeader& m, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < m.size(); ++i)
        if (i < MessageHeader::kDataLengthOffset || i >= MessageHeader::kSize)
            m.bytes()[i] = static_cast<uint8_t>(rng());
}
