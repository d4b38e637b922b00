#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Little-endian, unaligned field access for the simulated server's codecs.
namespace simserver {
namespace bytes {

inline void putU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void putU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void putU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t getU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t getU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline uint64_t getU64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Copies at most width bytes; a text of width bytes or more fills the field
// and carries no terminating zero, which is how tests reach that case.
inline void putText(uint8_t* field, size_t width, const std::string& text)
{
    size_t n = text.size() < width ? text.size() : width;
    for (size_t i = 0; i < n; ++i)
        field[i] = static_cast<uint8_t>(text[i]);
}

}  // namespace bytes
}  // namespace simserver
