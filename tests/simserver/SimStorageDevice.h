#pragma once

#include "SimUsbDevice.h"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace simserver {

// A USB mass-storage device (bulk-only transport, SCSI commands) with one
// logical unit: an in-memory disk of 512-byte blocks. A block never written
// holds initialByte() of its LBA; written blocks are kept apart. Bulk OUT
// 0x02 takes command blocks and written data, bulk IN 0x81 gives read data
// and the status blocks. High speed, 512-byte packets.
class SimStorageDevice : public SimUsbDevice {
public:
    static constexpr uint16_t kVendorId = 0x1209;
    static constexpr uint16_t kProductId = 0x0002;
    static constexpr uint32_t kBlockSize = 512;
    static constexpr uint64_t kDefaultSize = 16ull * 1024 * 1024;

    // SCSI sense keys and additional sense codes the device reports.
    static constexpr uint8_t kIllegalRequest = 0x05;
    static constexpr uint8_t kInvalidOpcode = 0x20;
    static constexpr uint8_t kLbaOutOfRange = 0x21;
    static constexpr uint8_t kInvalidField = 0x24;
    static constexpr uint8_t kLunNotSupported = 0x25;

    // Status block values.
    static constexpr uint8_t kPassed = 0;
    static constexpr uint8_t kFailed = 1;
    static constexpr uint8_t kPhaseError = 2;

    // sizeBytes is rounded down to whole blocks, at least one.
    SimStorageDevice(const std::string& serial, uint64_t sizeBytes = kDefaultSize);

    // Byte i of block n before anything was written: (7n + 3i + n / 256) mod 256.
    static uint8_t initialByte(uint64_t lba, uint32_t offset)
    {
        return static_cast<uint8_t>(lba * 7 + offset * 3 + (lba >> 8));
    }

    uint64_t blockCount() const { return blocks_; }
    // Bytes of the disk as they stand, offset and size in bytes.
    std::vector<uint8_t> read(uint64_t offset, size_t size) const;

protected:
    std::vector<uint8_t> interfaceDescriptors() const override;
    std::optional<Completion> transferOut(uint8_t endpoint, const uint8_t* data, size_t size) override;
    std::optional<Completion> transferIn(uint8_t endpoint, uint32_t length, std::vector<uint8_t>& in) override;
    bool classRequest(const Setup& setup, const std::vector<uint8_t>& outData,
                      Completion& result) override;
    void resetState() override;
    void haltCleared(uint8_t endpoint) override;

private:
    enum class Phase { Command, DataIn, DataOut, Status, NeedsReset };
    enum class Direction { None, In, Out };

    // What a command wants to move, before the host's expectation is applied.
    struct Plan {
        uint8_t status = kPassed;
        Direction direction = Direction::None;
        std::vector<uint8_t> data;   // IN data, unless it comes from the disk
        bool disk = false;
        uint64_t offset = 0;         // disk byte offset
        uint64_t length = 0;         // bytes to move
    };

    Completion commandBlock(const uint8_t* block, size_t size);
    Plan execute(const uint8_t* cdb, size_t length);
    Plan fail(uint8_t senseKey, uint8_t asc);
    Plan inData(std::vector<uint8_t> data, size_t allocation);
    void appendStatusBlock(std::vector<uint8_t>& out) const;
    void readInto(uint64_t offset, uint8_t* out, size_t size) const;
    void write(uint64_t offset, const uint8_t* data, size_t size);
    Completion invalid();

    std::string serial_;
    uint64_t blocks_ = 0;
    std::map<uint64_t, std::array<uint8_t, kBlockSize>> written_;

    Phase phase_ = Phase::Command;
    uint32_t tag_ = 0;
    uint32_t expected_ = 0;      // dCBWDataTransferLength
    uint32_t residue_ = 0;
    uint8_t status_ = kPassed;
    Plan plan_;
    uint64_t inLeft_ = 0;
    uint64_t moved_ = 0;
    bool zeroLengthPending_ = false;
    uint64_t outLeft_ = 0;       // to the disk
    uint64_t discardLeft_ = 0;   // taken and dropped

    uint8_t senseKey_ = 0;
    uint8_t asc_ = 0;
};

}  // namespace simserver
