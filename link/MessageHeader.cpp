/*
 * Reads and writes the header's fixed fields as little-endian numbers at fixed offsets. It also
 * creates every message as one heap block: an 8-byte prefix holding an atomic count of holders,
 * then the 33-byte header, then the data. MessagePtr's deleter drops one holder, and the last one
 * hands the block to a small pool of exact-size blocks or frees it. Making a message of the same
 * block size takes a pooled block before asking the allocator.
 */
#include "link/MessageHeader.h"

#include "link/LittleEndian.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

// There must be no padding, because data() is raw_ + 33 and has to land on the first byte after
// the header in the block.
static_assert(sizeof(MessageHeader) == MessageHeader::kSize, "the header is packed bytes only");

uint8_t MessageHeader::type() const { return raw_[kTypeOffset]; }
void MessageHeader::setType(uint8_t type) { raw_[kTypeOffset] = type; }
uint32_t MessageHeader::timeoutMs() const { return le::get32(raw_ + kTimeoutOffset); }
void MessageHeader::setTimeoutMs(uint32_t timeoutMs) { le::put32(raw_ + kTimeoutOffset, timeoutMs); }
uint64_t MessageHeader::requestHandle() const { return le::get64(raw_ + kRequestHandleOffset); }
void MessageHeader::setRequestHandle(uint64_t handle) { le::put64(raw_ + kRequestHandleOffset, handle); }
uint32_t MessageHeader::address() const { return le::get32(raw_ + kAddressOffset); }
void MessageHeader::setAddress(uint32_t address) { le::put32(raw_ + kAddressOffset, address); }
// There is no setter: only the allocator writes this field, at creation, so the block length it
// implies never changes.
uint32_t MessageHeader::dataLength() const { return le::get32(raw_ + kDataLengthOffset); }

namespace {

// Freed blocks of the sizes transfers use, kept for the next message of the
// same size: steady traffic then neither goes back to the allocator nor
// touches fresh pages (the allocator hands large freed blocks back to the
// system). Bounded, so an idle client holds little.
class BlockPool {
public:
    static constexpr size_t kSmallest = 4096;
    static constexpr size_t kLargest = 1u << 20;
    static constexpr size_t kMaxBlocks = 16;
    static constexpr size_t kMaxBytes = 2u << 20;

    void* take(size_t size)
    {
        // Sizes here are whole blocks, prefix included. A message with 100 data bytes needs 8 + 33
        // + 100 = 141 bytes, below kSmallest, so it always goes through malloc and free.
        if (size < kSmallest || size > kLargest)
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = count_; i-- > 0;) {
            if (blocks_[i].size == size) {
                void* block = blocks_[i].block;
                // The last entry fills the hole, so order in the array is not kept.
                blocks_[i] = blocks_[--count_];
                bytes_ -= size;
                return block;
            }
        }
        return nullptr;
    }
    // False when the pool does not keep it.
    bool give(void* block, size_t size)
    {
        if (size < kSmallest || size > kLargest)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // There are two caps: 16 blocks, or 2 MiB in all. Two 1 MiB blocks reach 2097152 bytes
        // exactly and are kept; a third is refused and the caller frees it.
        if (count_ == kMaxBlocks || bytes_ + size > kMaxBytes)
            return false;
        blocks_[count_++] = Entry{block, size};
        bytes_ += size;
        return true;
    }

private:
    struct Entry {
        void* block;
        size_t size;
    };
    std::mutex mutex_;
    Entry blocks_[kMaxBlocks] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
};

// Never destroyed: messages may be freed while the program exits.
BlockPool& blockPool()
{
    static BlockPool* pool = new BlockPool();
    return *pool;
}

}  // namespace

// The only place that creates headers, so a header always heads a block of
// 33 + dataLength bytes.
struct MessageAllocator {
    // The count of holders, in front of the header in the same block.
    using Owners = std::atomic<uint32_t>;
    static constexpr size_t kPrefix = 8;
    static_assert(sizeof(Owners) <= kPrefix && alignof(Owners) <= kPrefix, "the count fits in front of the header");

    static Owners& owners(MessageHeader* message)
    {
        // The count was built by placement new in raw storage in front of the header, so it is
        // reached through std::launder from the header's address.
        return *std::launder(reinterpret_cast<Owners*>(reinterpret_cast<uint8_t*>(message) - kPrefix));
    }

    // zeroed: the data bytes start as zeros; else the caller fills them all.
    static MessageHeader* make(size_t dataLength, bool zeroed)
    {
        // With dataLength 4055 this is 8 + 33 + 4055 = 4096, the smallest size the pool keeps.
        const size_t size = kPrefix + MessageHeader::kSize + dataLength;
        void* block = blockPool().take(size);
        if (block != nullptr) {
            // A pooled block still holds the last message's bytes, so zeroing happens here. The
            // prefix is skipped because the count is built over it next.
            if (zeroed)
                std::memset(static_cast<uint8_t*>(block) + kPrefix, 0, size - kPrefix);
        } else {
            block = zeroed ? std::calloc(1, size) : std::malloc(size);
            if (block == nullptr)
                return nullptr;
        }
        // The returned MessagePtr is the first holder. The header constructor zeroes all 33 bytes,
        // so even an uncleared message has a zero header apart from what is set afterwards.
        new (block) Owners(1);
        auto* message = new (static_cast<uint8_t*>(block) + kPrefix) MessageHeader();
        le::put32(message->raw_ + MessageHeader::kDataLengthOffset, static_cast<uint32_t>(dataLength));
        return message;
    }

    static void release(MessageHeader* message)
    {
        Owners& count = owners(message);
        // acq_rel makes every holder's writes visible to the one that drops the count to zero and
        // frees the block; every other holder just leaves.
        if (count.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        const size_t size = kPrefix + message->size();
        message->~MessageHeader();
        count.~Owners();
        void* block = reinterpret_cast<uint8_t*>(message) - kPrefix;
        if (!blockPool().give(block, size))
            std::free(block);
    }

    static MessageHeader* share(MessageHeader& message)
    {
        // The caller already holds the message, so the count cannot reach zero meanwhile, and
        // relaxed order is enough.
        owners(&message).fetch_add(1, std::memory_order_relaxed);
        return &message;
    }
};

void MessageDeleter::operator()(MessageHeader* message) const noexcept
{
    if (message != nullptr)
        MessageAllocator::release(message);
}

MessagePtr allocMessage(uint8_t type, uint32_t dataLength)
{
    MessagePtr message(MessageAllocator::make(dataLength, true));
    if (message)
        message->setType(type);
    return message;
}

MessagePtr allocMessageUncleared(uint8_t type, uint32_t dataLength)
{
    MessagePtr message(MessageAllocator::make(dataLength, false));
    if (message)
        message->setType(type);
    return message;
}

MessagePtr shareMessage(MessageHeader& message)
{
    return MessagePtr(MessageAllocator::share(message));
}

MessagePtr allocMessageWithHeader(const uint8_t* header)
{
    // The block is sized from the dataLength in the given header. Copying that whole header over
    // writes the same value back, so the field and the block agree.
    MessagePtr message(MessageAllocator::make(le::get32(header + MessageHeader::kDataLengthOffset), false));
    if (message)
        std::memcpy(message->bytes(), header, MessageHeader::kSize);
    return message;
}

MessagePtr copyMessage(const uint8_t* bytes, size_t length)
{
    if (length < MessageHeader::kSize)
        return nullptr;
    uint32_t dataLength = le::get32(bytes + MessageHeader::kDataLengthOffset);
    // length - 33 cannot wrap after the check above. With length 40, dataLength 7 passes and 8 is
    // refused; with length 50 and dataLength 7, only the first 40 bytes are copied.
    if (static_cast<uint64_t>(dataLength) > length - MessageHeader::kSize)
        return nullptr;
    MessagePtr message(MessageAllocator::make(dataLength, false));
    if (message)
        std::memcpy(message->bytes(), bytes, MessageHeader::kSize + dataLength);
    return message;
}
