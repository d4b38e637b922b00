#include "BulkOnlyHost.h"

#include <algorithm>

namespace kernelside {

namespace {

// -EPIPE: the endpoint stalled.
constexpr int32_t kStall = -32;

} // namespace

BulkOnlyHost::BulkOnlyHost(UsbipKernelStream& stream, uint8_t bulkIn, uint8_t bulkOut, uint32_t urbSize)
    : stream_(stream), bulkIn_(bulkIn & 0x0f), bulkOut_(bulkOut & 0x0f), urbSize_(std::max<uint32_t>(urbSize, 512))
{
}

bool BulkOnlyHost::clearHalt(uint8_t endpointAddress)
{
    auto reply = stream_.control(setupPacket(0x02, 0x01, 0, endpointAddress, 0));
    if (!reply || reply->pdu.status() != 0) {
        error_ = "clearing the halt of endpoint " + std::to_string(endpointAddress) + " failed: " + stream_.error();
        return false;
    }
    return true;
}

std::optional<Csw> BulkOnlyHost::readCsw()
{
    // One stall is cleared and the wrapper read again; a second one is a broken device.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto reply = stream_.bulkIn(bulkIn_, kCswSize);
        if (!reply) {
            error_ = "no status wrapper: " + stream_.error();
            return std::nullopt;
        }
        if (reply->pdu.status() == kStall) {
            if (!clearHalt(static_cast<uint8_t>(0x80 | bulkIn_)))
                return std::nullopt;
            continue;
        }
        auto csw = decodeCsw(reply->data.data(), reply->data.size());
        if (reply->pdu.status() != 0 || !csw) {
            error_ = "bad status wrapper (URB status " + std::to_string(reply->pdu.status()) + ", " +
                     std::to_string(reply->data.size()) + " bytes)";
            return std::nullopt;
        }
        return csw;
    }
    error_ = "the status wrapper stalled twice";
    return std::nullopt;
}

std::optional<BulkOnlyHost::Result> BulkOnlyHost::command(const std::vector<uint8_t>& commandBlock, bool in,
                                                          uint32_t length, const std::vector<uint8_t>& out)
{
    if (!in && out.size() != length) {
        error_ = "OUT data must be the command's length";
        return std::nullopt;
    }
    const uint32_t tag = nextTag_++;
    auto cbw = encodeCbw(tag, length, in, 0, commandBlock);
    if (!cbw) {
        error_ = "unusable command block";
        return std::nullopt;
    }
    auto sent = stream_.bulkOut(bulkOut_, std::vector<uint8_t>(cbw->begin(), cbw->end()));
    if (!sent || sent->pdu.status() != 0) {
        error_ = "command wrapper not taken: " + (sent ? std::to_string(sent->pdu.status()) : stream_.error());
        return std::nullopt;
    }

    Result result;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t piece = std::min(urbSize_, length - done);
        std::optional<UrbReply> reply;
        if (in)
            reply = stream_.bulkIn(bulkIn_, static_cast<int32_t>(piece));
        else
            reply = stream_.bulkOut(bulkOut_, std::vector<uint8_t>(out.begin() + done, out.begin() + done + piece));
        if (!reply) {
            error_ = "data phase broke: " + stream_.error();
            return std::nullopt;
        }
        if (reply->pdu.status() == kStall) {
            if (!clearHalt(static_cast<uint8_t>(in ? 0x80 | bulkIn_ : bulkOut_)))
                return std::nullopt;
            break;
        }
        if (reply->pdu.status() != 0) {
            error_ = "data phase URB status " + std::to_string(reply->pdu.status());
            return std::nullopt;
        }
        result.data.insert(result.data.end(), reply->data.begin(), reply->data.end());
        done += static_cast<uint32_t>(reply->pdu.length);
        // A short packet ends the data phase.
        if (static_cast<uint32_t>(reply->pdu.length) < piece)
            break;
    }

    auto csw = readCsw();
    if (!csw)
        return std::nullopt;
    if (csw->tag != tag) {
        error_ = "status wrapper tag " + std::to_string(csw->tag) + " for command " + std::to_string(tag);
        return std::nullopt;
    }
    result.status = csw->status;
    result.residue = csw->residue;
    return result;
}

std::optional<Capacity> BulkOnlyHost::readCapacity()
{
    auto result = command(readCapacity10Command(), true, 8);
    if (!result)
        return std::nullopt;
    if (result->status != 0) {
        error_ = "READ CAPACITY failed with status " + std::to_string(result->status);
        return std::nullopt;
    }
    auto capacity = decodeCapacity10(result->data.data(), result->data.size());
    if (!capacity)
        error_ = "READ CAPACITY gave " + std::to_string(result->data.size()) + " bytes";
    return capacity;
}

std::optional<std::vector<uint8_t>> BulkOnlyHost::read(uint32_t lba, uint32_t blocks, uint32_t blockSize)
{
    if (blockSize == 0)
        return std::nullopt;
    const uint32_t perCommand = std::max<uint32_t>(1, std::min<uint32_t>(urbSize_ / blockSize, 0xffff));
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(blocks) * blockSize);
    for (uint32_t at = 0; at < blocks;) {
        const uint32_t count = std::min(perCommand, blocks - at);
        auto result = command(read10Command(lba + at, static_cast<uint16_t>(count)), true, count * blockSize);
        if (!result)
            return std::nullopt;
        if (result->status != 0 || result->data.size() != count * blockSize) {
            error_ = "READ(10) of block " + std::to_string(lba + at) + ": status " + std::to_string(result->status) +
                     ", " + std::to_string(result->data.size()) + " bytes";
            return std::nullopt;
        }
        data.insert(data.end(), result->data.begin(), result->data.end());
        at += count;
    }
    return data;
}

bool BulkOnlyHost::write(uint32_t lba, const std::vector<uint8_t>& data, uint32_t blockSize)
{
    if (blockSize == 0 || data.size() % blockSize != 0) {
        error_ = "writes are whole blocks";
        return false;
    }
    const uint32_t blocks = static_cast<uint32_t>(data.size() / blockSize);
    const uint32_t perCommand = std::max<uint32_t>(1, std::min<uint32_t>(urbSize_ / blockSize, 0xffff));
    for (uint32_t at = 0; at < blocks;) {
        const uint32_t count = std::min(perCommand, blocks - at);
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(at) * blockSize;
        std::vector<uint8_t> piece(first, first + static_cast<std::ptrdiff_t>(count) * blockSize);
        auto result = command(write10Command(lba + at, static_cast<uint16_t>(count)), false, count * blockSize, piece);
        if (!result)
            return false;
        if (result->status != 0 || result->residue != 0) {
            error_ = "WRITE(10) of block " + std::to_string(lba + at) + ": status " + std::to_string(result->status) +
                     ", residue " + std::to_string(result->residue);
            return false;
        }
        at += count;
    }
    return true;
}

} // namespace kernelside
