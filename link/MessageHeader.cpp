#include "link/MessageHeader.h"

#include "link/LittleEndian.h"

#include <cstdlib>
#include <cstring>
#include <new>

static_assert(sizeof(MessageHeader) == MessageHeader::SIZE, "the header is packed bytes only");

uint8_t MessageHeader::type() const { return raw_[TYPE_OFFSET]; }
void MessageHeader::setType(uint8_t type) { raw_[TYPE_OFFSET] = type; }
uint32_t MessageHeader::timeoutMs() const { return le::get32(raw_ + TIMEOUT_OFFSET); }
void MessageHeader::setTimeoutMs(uint32_t timeoutMs) { le::put32(raw_ + TIMEOUT_OFFSET, timeoutMs); }
uint64_t MessageHeader::requestHandle() const { return le::get64(raw_ + REQUEST_HANDLE_OFFSET); }
void MessageHeader::setRequestHandle(uint64_t handle) { le::put64(raw_ + REQUEST_HANDLE_OFFSET, handle); }
uint32_t MessageHeader::address() const { return le::get32(raw_ + ADDRESS_OFFSET); }
void MessageHeader::setAddress(uint32_t address) { le::put32(raw_ + ADDRESS_OFFSET, address); }
uint32_t MessageHeader::dataLength() const { return le::get32(raw_ + DATA_LENGTH_OFFSET); }

// The only place that creates headers, so a header always heads a block of
// 33 + dataLength bytes.
struct MessageAllocator {
    static MessageHeader* make(size_t dataLength)
    {
        void* block = std::calloc(1, MessageHeader::SIZE + dataLength);
        if (block == nullptr)
            return nullptr;
        auto* message = new (block) MessageHeader();
        le::put32(message->raw_ + MessageHeader::DATA_LENGTH_OFFSET, static_cast<uint32_t>(dataLength));
        return message;
    }
};

void MessageDeleter::operator()(MessageHeader* message) const noexcept
{
    if (message == nullptr)
        return;
    message->~MessageHeader();
    std::free(message);
}

MessagePtr allocMessage(uint8_t type, uint32_t dataLength)
{
    MessagePtr message(MessageAllocator::make(dataLength));
    if (message)
        message->setType(type);
    return message;
}

MessagePtr copyMessage(const uint8_t* bytes, size_t length)
{
    if (length < MessageHeader::SIZE)
        return nullptr;
    uint32_t dataLength = le::get32(bytes + MessageHeader::DATA_LENGTH_OFFSET);
    if (static_cast<uint64_t>(dataLength) > length - MessageHeader::SIZE)
        return nullptr;
    MessagePtr message(MessageAllocator::make(dataLength));
    if (message)
        std::memcpy(message->bytes(), bytes, MessageHeader::SIZE + dataLength);
    return message;
}
