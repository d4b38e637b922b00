#pragma once

#include "BulkOnlyWire.h"
#include "UsbipKernelStream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernelside {

// A mass-storage host over one attached device: each SCSI command goes as a
// command wrapper on the bulk OUT endpoint, its data in URBs of at most
// `urbSize` bytes, and its status wrapper comes back on bulk IN. A stalled
// endpoint is cleared (CLEAR_FEATURE ENDPOINT_HALT) before the status is
// read, as a host must. A failed call leaves the reason in error().
class BulkOnlyHost {
public:
    struct Result {
        uint8_t status = 0;
        uint32_t residue = 0;
        std::vector<uint8_t> data;
    };

    BulkOnlyHost(UsbipKernelStream& stream, uint8_t bulkIn, uint8_t bulkOut, uint32_t urbSize = 64 * 1024);

    // Empty when the transport broke (no wrapper, wrong tag, stream gone);
    // a command the device refused still gives its status.
    std::optional<Result> command(const std::vector<uint8_t>& commandBlock, bool in, uint32_t length,
                                  const std::vector<uint8_t>& out = {});

    std::optional<Capacity> readCapacity();
    // Whole blocks, split into commands of at most `urbSize` bytes.
    std::optional<std::vector<uint8_t>> read(uint32_t lba, uint32_t blocks, uint32_t blockSize);
    bool write(uint32_t lba, const std::vector<uint8_t>& data, uint32_t blockSize);

    const std::string& error() const { return error_; }

private:
    bool clearHalt(uint8_t endpointAddress);
    std::optional<Csw> readCsw();

    UsbipKernelStream& stream_;
    const uint8_t bulkIn_;
    const uint8_t bulkOut_;
    const uint32_t urbSize_;
    uint32_t nextTag_ = 1;
    std::string error_;
};

} // namespace kernelside
