/*
 * Emulates a USB bulk-only mass-storage disk on top of SimUsbDevice: the host sends a 31-byte
 * command block on the bulk-out endpoint, execute() turns its SCSI command into a Plan, data then
 * moves in or out, and a 13-byte status block is returned on bulk-in. phase_ drives this as
 * Command, then DataIn or DataOut, then Status, then Command again. Any invalid transfer switches
 * to NeedsReset, which only a class reset followed by clearing both halts leaves. Disk contents
 * are sparse: blocks never written read as initialByte(lba, offset), and the first write to a
 * block stores a full copy in written_. Sense data from a failed command stays until the next
 * command other than REQUEST SENSE.
 */
#include "SimStorageDevice.h"

#include "SimBytes.h"

#include <algorithm>

namespace simserver {

namespace {

constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kBulkIn = 0x81;

constexpr uint32_t kCommandSignature = 0x43425355;   // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;    // "USBS"
constexpr size_t kCommandBlockLength = 31;
constexpr size_t kStatusBlockLength = 13;

constexpr uint8_t kMassStorageReset = 0xff;
constexpr uint8_t kGetMaxLun = 0xfe;

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1a;
constexpr uint8_t kStartStopUnit = 0x1b;
constexpr uint8_t kPreventAllowRemoval = 0x1e;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2a;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kModeSense10 = 0x5a;

constexpr uint8_t kCachingPage = 0x08;
constexpr uint8_t kAllPages = 0x3f;

// SCSI command fields are big-endian, so they are decoded here rather than with the bytes helpers
// used for the wrapper blocks.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void putBe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Pads with spaces when text is shorter than width and cuts it when longer; out must already hold
// at + width bytes.
void putText(std::vector<uint8_t>& out, size_t at, size_t width, const std::string& text)
{
    for (size_t i = 0; i < width; ++i)
        out[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

}  // namespace

// Capacity rounds down to whole blocks, with at least one: a size of 2.5 blocks gives 2 blocks,
// and a size below one block still gives 1.
SimStorageDevice::SimStorageDevice(const std::string& serial, uint64_t sizeBytes)
    : SimUsbDevice(Identity{kVendorId, kProductId, 0x0100, "qzcl", "Sim Disk", serial}),
      serial_(serial),
      blocks_(std::max<uint64_t>(1, sizeBytes / kBlockSize))
{
}

std::vector<uint8_t> SimStorageDevice::read(uint64_t offset, size_t size) const
{
    std::vector<uint8_t> out(size);
    readInto(offset, out.data(), size);
    return out;
}

// Walks the range one block at a time, each step running from within to the block end or the range
// end, whichever is nearer. Nothing here checks against blocks_; execute() checks the LBA range
// before a disk plan is used.
void SimStorageDevice::readInto(uint64_t offset, uint8_t* out, size_t size) const
{
    for (size_t i = 0; i < size;) {
        const uint64_t lba = (offset + i) / kBlockSize;
        const uint32_t within = static_cast<uint32_t>((offset + i) % kBlockSize);
        const size_t n = std::min<size_t>(kBlockSize - within, size - i);
        auto it = written_.find(lba);
        if (it != written_.end()) {
            std::copy(it->second.begin() + within, it->second.begin() + within + n, out + i);
        } else {
            for (size_t k = 0; k < n; ++k)
                out[i + k] = initialByte(lba, static_cast<uint32_t>(within + k));
        }
        i += n;
    }
}

// A block written for the first time is first filled with its initial bytes, so a partial write
// leaves the untouched part reading as before.
void SimStorageDevice::write(uint64_t offset, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size;) {
        const uint64_t lba = (offset + i) / kBlockSize;
        const uint32_t within = static_cast<uint32_t>((offset + i) % kBlockSize);
        const size_t n = std::min<size_t>(kBlockSize - within, size - i);
        auto it = written_.find(lba);
        if (it == written_.end()) {
            std::array<uint8_t, kBlockSize> block;
            for (uint32_t k = 0; k < kBlockSize; ++k)
                block[k] = initialByte(lba, k);
            it = written_.emplace(lba, block).first;
        }
        std::copy(data + i, data + i + n, it->second.begin() + within);
        i += n;
    }
}

std::vector<uint8_t> SimStorageDevice::interfaceDescriptors() const
{
    std::vector<uint8_t> d{9, 4, 0, 0, 2, 8, 6, 0x50, 0};
    for (const auto& e : {endpointDescriptor(kBulkIn, 2, 512, 0), endpointDescriptor(kBulkOut, 2, 512, 0)})
        d.insert(d.end(), e.begin(), e.end());
    return d;
}

SimUsbDevice::Completion SimStorageDevice::invalid()
{
    // Only a reset recovery (class reset, then clearing both halts) gets the
    // device out of this.
    phase_ = Phase::NeedsReset;
    // Both endpoints stay halted while NeedsReset lasts, because haltCleared() halts them again.
    halt(kBulkIn);
    halt(kBulkOut);
    Completion c;
    c.status = kStall;
    return c;
}

std::optional<SimUsbDevice::Completion> SimStorageDevice::transferOut(uint8_t endpoint, const uint8_t* data,
                                                                      size_t size)
{
    // Data sent while a DataIn or Status phase is pending also lands in invalid().
    if (endpoint != kBulkOut || phase_ == Phase::NeedsReset)
        return invalid();
    if (phase_ == Phase::Command)
        return commandBlock(data, size);
    if (phase_ != Phase::DataOut)
        return invalid();

    // Data beyond what the command block announced is taken and ignored.
    Completion done;
    // The whole transfer is reported as accepted, even the part past discardLeft_.
    done.outAccepted = static_cast<uint32_t>(size);
    size_t used = 0;
    // Bytes go to disk first and the rest counts against discardLeft_. Example: outLeft_ 1024 and
    // discardLeft_ 512, then one 1536-byte transfer writes 1024, drops 512 and moves to Status.
    const size_t toDisk = static_cast<size_t>(std::min<uint64_t>(outLeft_, size));
    write(plan_.offset + moved_, data, toDisk);
    moved_ += toDisk;
    outLeft_ -= toDisk;
    used += toDisk;
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(discardLeft_, size - used));
    discardLeft_ -= dropped;
    if (outLeft_ == 0 && discardLeft_ == 0)
        phase_ = Phase::Status;
    return done;
}

std::optional<SimUsbDevice::Completion> SimStorageDevice::transferIn(uint8_t endpoint, uint32_t length,
                                                                     std::vector<uint8_t>& in)
{
    if (endpoint != kBulkIn || phase_ == Phase::NeedsReset)
        return invalid();
    Completion done;
    if (phase_ == Phase::DataIn) {
        if (inLeft_ == 0) {
            // The data ended short on a transfer boundary: an empty packet
            // ends the data stage.
            zeroLengthPending_ = false;
            phase_ = Phase::Status;
            return done;
        }
        // The host's length caps each transfer; data is appended to in, not written over it.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, inLeft_));
        if (plan_.disk) {
            const size_t at = in.size();
            in.resize(at + n);
            readInto(plan_.offset + moved_, in.data() + at, n);
        } else {
            in.insert(in.end(), plan_.data.begin() + static_cast<long>(moved_),
                      plan_.data.begin() + static_cast<long>(moved_ + n));
        }
        moved_ += n;
        inLeft_ -= n;
        if (inLeft_ == 0) {
            // A transfer filled exactly, with less data than announced, needs an empty packet to
            // end it. Example: expected_ 512 and 64 bytes of data: an IN of length 64 returns all
            // 64 with n == length, so the next IN returns empty and only then Status. An IN of
            // length 512 returns a short 64 and goes straight to Status.
            zeroLengthPending_ = moved_ < expected_ && n == length;
            if (!zeroLengthPending_)
                phase_ = Phase::Status;
        }
        return done;
    }
    if (phase_ == Phase::Status) {
        // The status block is sent once; the phase then waits for the next command block.
        appendStatusBlock(in);
        phase_ = Phase::Command;
        return done;
    }
    // Nothing to send until a command block or its data comes.
    return std::nullopt;
}

SimUsbDevice::Completion SimStorageDevice::commandBlock(const uint8_t* block, size_t size)
{
    // The block must be exactly 31 bytes with the command signature and a CDB length of 1 to 16.
    if (size != kCommandBlockLength || bytes::getU32(block) != kCommandSignature ||
        block[14] == 0 || block[14] > 16)
        return invalid();
    tag_ = bytes::getU32(&block[4]);
    expected_ = bytes::getU32(&block[8]);
    const bool hostIn = (block[12] & 0x80) != 0;
    const uint8_t lun = block[13] & 0x0f;
    // A LUN other than 0 fails with sense data and its command is never run.
    plan_ = lun != 0 ? fail(kIllegalRequest, kLunNotSupported) : execute(&block[15], block[14]);
    status_ = plan_.status;
    moved_ = 0;
    inLeft_ = 0;
    outLeft_ = 0;
    discardLeft_ = 0;
    zeroLengthPending_ = false;

    // Reconcile what the command moves with what the host announced: more
    // than announced, or the other direction, is a phase error.
    const uint64_t wanted = plan_.length;
    // With nothing announced there is no data stage; a command that would move data gets a phase
    // error.
    if (expected_ == 0) {
        if (wanted != 0)
            status_ = kPhaseError;
        residue_ = 0;
        phase_ = Phase::Status;
    } else if (hostIn) {
        if (plan_.direction == Direction::In) {
            inLeft_ = std::min<uint64_t>(wanted, expected_);
            if (wanted > expected_)
                status_ = kPhaseError;
        } else if (plan_.direction == Direction::Out) {
            status_ = kPhaseError;
        }
        residue_ = static_cast<uint32_t>(expected_ - inLeft_);
        zeroLengthPending_ = inLeft_ == 0;
        phase_ = Phase::DataIn;
    } else {
        // A read announced as host-out, or a write larger than announced, gets a phase error and
        // all host data is discarded. Any announced bytes the command does not write are discarded
        // too and form the residue.
        if (plan_.direction == Direction::Out && wanted <= expected_) {
            outLeft_ = wanted;
        } else if (plan_.direction != Direction::None) {
            status_ = kPhaseError;
        }
        discardLeft_ = expected_ - outLeft_;
        residue_ = static_cast<uint32_t>(discardLeft_);
        phase_ = Phase::DataOut;
    }
    Completion done;
    done.outAccepted = static_cast<uint32_t>(size);
    return done;
}

void SimStorageDevice::appendStatusBlock(std::vector<uint8_t>& out) const
{
    // Layout: signature, the command's tag echoed, residue, then the status byte.
    const size_t at = out.size();
    out.resize(at + kStatusBlockLength, 0);
    uint8_t* csw = out.data() + at;
    bytes::putU32(csw, kStatusSignature);
    bytes::putU32(&csw[4], tag_);
    bytes::putU32(&csw[8], residue_);
    csw[12] = status_;
}

// The sense key and code are kept for a later REQUEST SENSE; the plan moves no data.
SimStorageDevice::Plan SimStorageDevice::fail(uint8_t senseKey, uint8_t asc)
{
    senseKey_ = senseKey;
    asc_ = asc;
    Plan p;
    p.status = kFailed;
    return p;
}

SimStorageDevice::Plan SimStorageDevice::inData(std::vector<uint8_t> data, size_t allocation)
{
    // The host's allocation length cuts the data before length is set, so the reconciliation in
    // commandBlock() sees the cut size.
    if (data.size() > allocation)
        data.resize(allocation);
    Plan p;
    p.direction = Direction::In;
    p.length = data.size();
    p.data = std::move(data);
    return p;
}

SimStorageDevice::Plan SimStorageDevice::execute(const uint8_t* cdb, size_t length)
{
    // Command blocks shorter than their opcode's group are refused.
    const uint8_t opcode = cdb[0];
    static const size_t groupLength[8] = {6, 10, 10, 6, 16, 12, 6, 6};
    // The top three opcode bits pick the group. Example: READ(10) 0x28 >> 5 is 1, so 10 bytes are
    // needed.
    const size_t needed = groupLength[opcode >> 5];
    if (length < needed)
        return fail(kIllegalRequest, kInvalidField);
    // The previous sense is saved before the clear, so REQUEST SENSE reports the command before
    // it. Every other command clears it, and a failing one sets new sense through fail().
    const uint8_t senseKey = senseKey_;
    const uint8_t asc = asc_;
    if (opcode != kRequestSense) {
        senseKey_ = 0;
        asc_ = 0;
    }

    switch (opcode) {
    case kTestUnitReady:
    case kPreventAllowRemoval:
    case kStartStopUnit:
    case kSynchronizeCache10:
        return Plan();
    case kRequestSense: {
        std::vector<uint8_t> sense(18, 0);
        sense[0] = 0x70;
        sense[2] = senseKey;
        sense[7] = 10;
        sense[12] = asc;
        senseKey_ = 0;
        asc_ = 0;
        // The allocation length is the single byte cdb[4].
        return inData(sense, cdb[4]);
    }
    case kInquiry: {
        const size_t allocation = be16(&cdb[3]);
        // With the vital-product-data bit set, only pages 0x00 and 0x80 are answered; any other
        // page fails.
        if (cdb[1] & 1) {
            if (cdb[2] == 0x00)
                return inData({0, 0x00, 0, 2, 0x00, 0x80}, allocation);
            if (cdb[2] == 0x80) {
                std::vector<uint8_t> page{0, 0x80, 0, static_cast<uint8_t>(serial_.size())};
                page.insert(page.end(), serial_.begin(), serial_.end());
                return inData(page, allocation);
            }
            return fail(kIllegalRequest, kInvalidField);
        }
        if (cdb[2] != 0)
            return fail(kIllegalRequest, kInvalidField);
        std::vector<uint8_t> inquiry(36, 0);
        inquiry[1] = 0x80;   // removable
        inquiry[2] = 0x04;   // SPC-2
        inquiry[3] = 0x02;
        inquiry[4] = 31;
        putText(inquiry, 8, 8, "qzcl");
        putText(inquiry, 16, 16, "Sim Disk");
        putText(inquiry, 32, 4, "1.00");
        return inData(inquiry, allocation);
    }
    case kReadCapacity10: {
        std::vector<uint8_t> capacity(8, 0);
        // Reports the last LBA, clamped to 32 bits, and always returns the full 8 bytes.
        putBe32(&capacity[0], static_cast<uint32_t>(std::min<uint64_t>(blocks_ - 1, 0xffffffffu)));
        putBe32(&capacity[4], kBlockSize);
        return inData(capacity, capacity.size());
    }
    case kReadFormatCapacities: {
        std::vector<uint8_t> list(12, 0);
        list[3] = 8;
        putBe32(&list[4], static_cast<uint32_t>(std::min<uint64_t>(blocks_, 0xffffffffu)));
        list[8] = 0x02;   // formatted media
        list[10] = kBlockSize >> 8;
        // The allocation length comes from cdb[7] and cdb[8].
        return inData(list, be16(&cdb[7]));
    }
    case kModeSense6:
    case kModeSense10: {
        const uint8_t page = cdb[2] & 0x3f;
        // Both the caching page and all pages are answered with just the caching page, its other
        // bytes zero.
        if (page != kCachingPage && page != kAllPages)
            return fail(kIllegalRequest, kInvalidField);
        // Write-through caching page: the data is in memory at once.
        std::vector<uint8_t> caching(20, 0);
        caching[0] = kCachingPage;
        caching[1] = 18;
        const bool ten = opcode == kModeSense10;
        std::vector<uint8_t> sense(ten ? 8 : 4, 0);
        sense.insert(sense.end(), caching.begin(), caching.end());
        if (ten) {
            // The mode data length leaves out its own field. Example: the 6-byte form is 4 + 20 =
            // 24 bytes, so sense[0] is 23; the 10-byte form is 28 bytes, with length 26.
            sense[0] = static_cast<uint8_t>((sense.size() - 2) >> 8);
            sense[1] = static_cast<uint8_t>(sense.size() - 2);
        } else {
            sense[0] = static_cast<uint8_t>(sense.size() - 1);
        }
        return inData(sense, ten ? be16(&cdb[7]) : cdb[4]);
    }
    case kRead10:
    case kWrite10: {
        const uint64_t lba = be32(&cdb[2]);
        const uint64_t count = be16(&cdb[7]);
        // A count of 0 is accepted. The 64-bit sum cannot wrap. Example: with blocks_ 100, lba 99
        // and count 2 fail.
        if (lba + count > blocks_)
            return fail(kIllegalRequest, kLbaOutOfRange);
        Plan p;
        p.direction = opcode == kRead10 ? Direction::In : Direction::Out;
        // Disk plans carry no data; transferIn() and transferOut() read or write the disk as the
        // bytes move.
        p.disk = true;
        p.offset = lba * kBlockSize;
        p.length = count * kBlockSize;
        return p;
    }
    default:
        return fail(kIllegalRequest, kInvalidOpcode);
    }
}

bool SimStorageDevice::classRequest(const Setup& s, const std::vector<uint8_t>&, Completion& result)
{
    // A class reset restores the command phase but leaves both halts for the host to clear. Get
    // max LUN answers a single 0; any other request returns false.
    if (s.requestType == 0x21 && s.request == kMassStorageReset && s.value == 0 && s.index == 0 &&
        s.length == 0) {
        resetState();
        return true;
    }
    if (s.requestType == 0xa1 && s.request == kGetMaxLun && s.value == 0 && s.index == 0 &&
        s.length >= 1) {
        result.data = {0};
        return true;
    }
    return false;
}

void SimStorageDevice::resetState()
{
    // Sense data, tag_, residue_ and status_ are left as they were.
    phase_ = Phase::Command;
    plan_ = Plan();
    inLeft_ = outLeft_ = discardLeft_ = moved_ = 0;
    zeroLengthPending_ = false;
}

void SimStorageDevice::haltCleared(uint8_t endpoint)
{
    // While a reset is still owed, clearing a halt halts the endpoint again. After a class reset
    // the phase is Command, so clearing then takes effect.
    if (phase_ == Phase::NeedsReset)
        halt(endpoint);
}

}  // namespace simserver
