/*
 * Converts a SimMessage to and from its flat form: a 33-byte header followed by the data. encode
 * and encodeInto both go through encodeTo, which writes the type at 0, the timeout at 1, reserved
 * at 5 to 16, the handle at 17, the address at 25 and the data length at 29. Decoding checks the
 * size and the declared data length before copying any field, so a failed decode leaves `out`
 * unchanged.
 */
#include "SimMessage.h"

#include "SimBytes.h"

#include <algorithm>

namespace simserver {

std::vector<uint8_t> SimMessage::encode() const
{
    std::vector<uint8_t> out;
    encodeInto(out);
    return out;
}

void SimMessage::encodeInto(std::vector<uint8_t>& out) const
{
    // resize keeps the vector's room, so repeated calls into the same buffer do not reallocate
    // once it is large enough.
    out.resize(encodedSize());
    encodeTo(out.data());
}

void SimMessage::encodeTo(uint8_t* out) const
{
    out[0] = type;
    bytes::putU32(&out[1], timeoutMs);
    std::copy(reserved.begin(), reserved.end(), out + 5);
    bytes::putU64(&out[17], requestHandle);
    bytes::putU32(&out[25], address);
    bytes::putU32(&out[29], static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), out + kHeaderSize);
}

bool SimMessage::decode(const uint8_t* in, size_t size, SimMessage& out, std::string& error)
{
    if (!decodeHeader(in, size, out, error))
        return false;
    // The data is everything after the header; decodeHeader has already checked that its length
    // matches dataLength.
    out.data.assign(in + kHeaderSize, in + size);
    return true;
}

bool SimMessage::decodeHeader(const uint8_t* in, size_t size, SimMessage& out, std::string& error)
{
    if (size < kHeaderSize) {
        error = "message of " + std::to_string(size) + " bytes is shorter than its header";
        return false;
    }
    uint32_t dataLength = bytes::getU32(&in[29]);
    // Cannot underflow because size >= 33 here. Example: 40 bytes are accepted only with
    // dataLength 7.
    if (dataLength != size - kHeaderSize) {
        error = "message of " + std::to_string(size) + " bytes claims dataLength " +
                std::to_string(dataLength);
        return false;
    }
    out.type = in[0];
    out.timeoutMs = bytes::getU32(&in[1]);
    std::copy(in + 5, in + 17, out.reserved.begin());
    out.requestHandle = bytes::getU64(&in[17]);
    out.address = bytes::getU32(&in[25]);
    return true;
}

bool SimMessage::reservedIsZero() const
{
    return std::all_of(reserved.begin(), reserved.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace simserver
