#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Bulk-Only mass-storage transport wrappers and the SCSI command blocks a
// host sends through them. Wrapper words are little-endian, SCSI fields
// big-endian.
namespace kernelside {

constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"

enum class CswStatus : uint8_t { Passed = 0, Failed = 1, PhaseError = 2 };

struct Csw {
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0;
};

// An empty array when the command block is empty or longer than 16 bytes.
std::optional<std::array<uint8_t, kCbwSize>> encodeCbw(uint32_t tag, uint32_t dataLength, bool in, uint8_t lun,
                                                       const std::vector<uint8_t>& commandBlock);
// Empty unless exactly 13 bytes with the right signature.
std::optional<Csw> decodeCsw(const uint8_t* bytes, size_t length);

std::vector<uint8_t> testUnitReadyCommand();
std::vector<uint8_t> inquiryCommand(uint8_t allocationLength);
std::vector<uint8_t> readCapacity10Command();
std::vector<uint8_t> read10Command(uint32_t lba, uint16_t blocks);
std::vector<uint8_t> write10Command(uint32_t lba, uint16_t blocks);

struct Capacity {
    uint32_t lastLba = 0;
    uint32_t blockSize = 0;
};
// Empty unless exactly the 8 bytes of a READ CAPACITY(10) answer.
std::optional<Capacity> decodeCapacity10(const uint8_t* bytes, size_t length);

} // namespace kernelside
