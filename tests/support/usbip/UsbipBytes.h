#pragma once

#include "link/MessageHeader.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

// Writes expected wire bytes field by field, in the widths and byte orders
// the layouts give, so a table row reads like the layout it checks.
class Bytes {
public:
    Bytes& u8(uint8_t v)
    {
        b_.push_back(v);
        return *this;
    }
    Bytes& raw(std::initializer_list<uint8_t> v)
    {
        b_.insert(b_.end(), v);
        return *this;
    }
    Bytes& raw(const std::vector<uint8_t>& v)
    {
        b_.insert(b_.end(), v.begin(), v.end());
        return *this;
    }
    Bytes& be32(uint32_t v)
    {
        return raw({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    Bytes& le32(uint32_t v)
    {
        return raw({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    Bytes& le64(uint64_t v)
    {
        le32(uint32_t(v));
        return le32(uint32_t(v >> 32));
    }
    Bytes& zeros(size_t n)
    {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    // The 33-byte message header: type, time-out, reserved, handle, address,
    // data length.
    Bytes& header(uint8_t type, uint32_t timeoutMs, uint64_t handle, uint32_t address, uint32_t dataLength)
    {
        return u8(type).le32(timeoutMs).zeros(12).le64(handle).le32(address).le32(dataLength);
    }
    const std::vector<uint8_t>& get() const { return b_; }
    operator const std::vector<uint8_t>&() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

// Bytes 0, 1, 2... of the given count, as recognisable data.
inline std::vector<uint8_t> counting(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// A message holding exactly the given bytes (header included).
inline MessagePtr messageOf(const std::vector<uint8_t>& bytes)
{
    return copyMessage(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> bytesOf(const MessageHeader& m)
{
    return std::vector<uint8_t>(m.bytes(), m.bytes() + m.size());
}
