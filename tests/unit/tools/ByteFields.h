#pragma once

// Little-endian fields of a message body at an offset, for the tests that
// write requests and read answers byte by byte.
#include "SimBytes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    simserver::bytes::putU32(b.data() + at, v);
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    return simserver::bytes::getU32(b.data() + at);
}

inline uint16_t get16(const std::vector<uint8_t>& b, size_t at)
{
    return simserver::bytes::getU16(b.data() + at);
}
