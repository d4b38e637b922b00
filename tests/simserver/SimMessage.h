#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simserver {

// One protocol message: the 33-byte header and its data. Pure codec.
class SimMessage {
public:
    static constexpr size_t kHeaderSize = 33;

    uint8_t type = 0;
    uint32_t timeoutMs = 0;
    std::array<uint8_t, 12> reserved{};
    uint64_t requestHandle = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;

    SimMessage() = default;
    explicit SimMessage(uint8_t messageType, uint32_t deviceAddress = 0)
        : type(messageType), address(deviceAddress) {}

    // Header followed by the data; dataLength is data.size().
    std::vector<uint8_t> encode() const;
    // The same bytes into `out`, whose room is kept from call to call.
    void encodeInto(std::vector<uint8_t>& out) const;
    // The same bytes at `out`, which has room for encodedSize() of them.
    void encodeTo(uint8_t* out) const;
    size_t encodedSize() const { return kHeaderSize + data.size(); }

    // Accepts exactly 33 + dataLength bytes: the client never sends more or
    // less, so any difference is a fault worth reporting.
    static bool decode(const uint8_t* bytes, size_t size, SimMessage& out, std::string& error);
    // The same checks on a message of `size` bytes whose first
    // min(size, 33) bytes are at `header`; the data is left alone.
    static bool decodeHeader(const uint8_t* header, size_t size, SimMessage& out, std::string& error);

    bool reservedIsZero() const;
};

}  // namespace simserver
