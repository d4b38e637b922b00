#include "BulkOnlyWire.h"

namespace kernelside {

namespace {

void putLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getLe32(const uint8_t* at)
{
    return at[0] | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

uint32_t getBe32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

std::vector<uint8_t> transfer10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    return {opcode,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

} // namespace

std::optional<std::array<uint8_t, kCbwSize>> encodeCbw(uint32_t tag, uint32_t dataLength, bool in, uint8_t lun,
                                                       const std::vector<uint8_t>& commandBlock)
{
    if (commandBlock.empty() || commandBlock.size() > 16)
        return std::nullopt;
    std::array<uint8_t, kCbwSize> cbw{};
    putLe32(&cbw[0], kCbwSignature);
    putLe32(&cbw[4], tag);
    putLe32(&cbw[8], dataLength);
    cbw[12] = in ? 0x80 : 0x00;
    cbw[13] = lun & 0x0f;
    cbw[14] = static_cast<uint8_t>(commandBlock.size());
    for (size_t i = 0; i < commandBlock.size(); ++i)
        cbw[15 + i] = commandBlock[i];
    return cbw;
}

std::optional<Csw> decodeCsw(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length != kCswSize || getLe32(bytes) != kCswSignature)
        return std::nullopt;
    Csw csw;
    csw.tag = getLe32(bytes + 4);
    csw.residue = getLe32(bytes + 8);
    csw.status = bytes[12];
    return csw;
}

std::vector<uint8_t> testUnitReadyCommand() { return std::vector<uint8_t>(6, 0); }

std::vector<uint8_t> inquiryCommand(uint8_t allocationLength) { return {0x12, 0, 0, 0, allocationLength, 0}; }

std::vector<uint8_t> readCapacity10Command() { return std::vector<uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

std::vector<uint8_t> read10Command(uint32_t lba, uint16_t blocks) { return transfer10(0x28, lba, blocks); }

std::vector<uint8_t> write10Command(uint32_t lba, uint16_t blocks) { return transfer10(0x2a, lba, blocks); }

std::optional<Capacity> decodeCapacity10(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length != 8)
        return std::nullopt;
    return Capacity{getBe32(bytes), getBe32(bytes + 4)};
}

} // namespace kernelside
