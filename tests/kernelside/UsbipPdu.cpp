/*
 * Converts between UsbipPdu and its 48-byte wire form: ten 32-bit words at offsets 0 to 36, each
 * most significant byte first, then the eight setup bytes copied as they are at offsets 40 to 47.
 * Signed fields pass through uint32_t both ways, so negative values come back unchanged.
 * setupPacket builds the setup bytes, whose words are little-endian instead.
 */
#include "UsbipPdu.h"

namespace kernelside {

namespace {

void putBe32(uint8_t* at, uint32_t value)
{
    // 0x01020304 is written as the bytes 01 02 03 04.
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t getBe32(const uint8_t* at)
{
    // Each byte is widened before shifting, so at[0] << 24 is done in unsigned 32-bit arithmetic
    // and not in int.
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

} // namespace

std::array<uint8_t, kPduSize> encodePdu(const UsbipPdu& pdu)
{
    // Zero-initialised, though every byte is then overwritten: 40 bytes of words and 8 of setup.
    std::array<uint8_t, kPduSize> out{};
    putBe32(&out[0], pdu.command);
    putBe32(&out[4], pdu.seqnum);
    putBe32(&out[8], pdu.devid);
    putBe32(&out[12], pdu.direction);
    putBe32(&out[16], pdu.ep);
    putBe32(&out[20], pdu.word20);
    // A two's-complement reinterpretation: -1 becomes FF FF FF FF and decodes back to -1.
    putBe32(&out[24], static_cast<uint32_t>(pdu.length));
    putBe32(&out[28], static_cast<uint32_t>(pdu.startFrame));
    putBe32(&out[32], static_cast<uint32_t>(pdu.numberOfPackets));
    putBe32(&out[36], static_cast<uint32_t>(pdu.interval));
    for (size_t i = 0; i < pdu.setup.size(); ++i)
        out[40 + i] = pdu.setup[i];
    return out;
}

std::optional<UsbipPdu> decodePdu(const uint8_t* bytes, size_t length)
{
    // Bytes past the first 48 are ignored.
    if (bytes == nullptr || length < kPduSize)
        return std::nullopt;
    UsbipPdu pdu;
    pdu.command = getBe32(bytes);
    pdu.seqnum = getBe32(bytes + 4);
    pdu.devid = getBe32(bytes + 8);
    pdu.direction = getBe32(bytes + 12);
    pdu.ep = getBe32(bytes + 16);
    pdu.word20 = getBe32(bytes + 20);
    pdu.length = static_cast<int32_t>(getBe32(bytes + 24));
    pdu.startFrame = static_cast<int32_t>(getBe32(bytes + 28));
    pdu.numberOfPackets = static_cast<int32_t>(getBe32(bytes + 32));
    pdu.interval = static_cast<int32_t>(getBe32(bytes + 36));
    for (size_t i = 0; i < pdu.setup.size(); ++i)
        pdu.setup[i] = bytes[40 + i];
    return pdu;
}

std::array<uint8_t, 8> setupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   uint16_t length)
{
    // value 0x0100 gives the bytes 00 01, low byte first.
    return {requestType,
            request,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(index),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

} // namespace kernelside
