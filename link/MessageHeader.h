#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// One message: a 33-byte header followed by dataLength data bytes, in a
// single heap block that holds, in front of them, the count of its holders. The same layout is used
// on the wire, in every queue and in the client driver. Numbers are
// little-endian and unaligned; the accessors read and write them as such.
class MessageHeader {
public:
    static constexpr size_t kSize = 33;
    static constexpr size_t kTypeOffset = 0;
    static constexpr size_t kTimeoutOffset = 1;
    static constexpr size_t kReservedOffset = 5;
    static constexpr size_t kReservedSize = 12;
    static constexpr size_t kRequestHandleOffset = 17;
    static constexpr size_t kAddressOffset = 25;
    static constexpr size_t kDataLengthOffset = 29;

    MessageHeader(const MessageHeader&) = delete;
    MessageHeader& operator=(const MessageHeader&) = delete;

    uint8_t type() const;
    void setType(uint8_t type);
    uint32_t timeoutMs() const;
    void setTimeoutMs(uint32_t timeoutMs);
    uint64_t requestHandle() const;
    void setRequestHandle(uint64_t handle);
    uint32_t address() const;
    void setAddress(uint32_t address);
    // Fixed at allocation: the block is exactly as long as the header says.
    uint32_t dataLength() const;

    // Header plus data: the length of the whole block.
    size_t size() const { return kSize + dataLength(); }

    uint8_t* bytes() { return raw_; }
    const uint8_t* bytes() const { return raw_; }
    uint8_t* data() { return raw_ + kSize; }
    const uint8_t* data() const { return raw_ + kSize; }

private:
    friend struct MessageAllocator;
    MessageHeader() : raw_{} {}

    // The data bytes follow this array in the same block.
    uint8_t raw_[kSize];
};

struct MessageDeleter {
    void operator()(MessageHeader* message) const noexcept;
};

// A holder of a message buffer. Whoever takes a MessagePtr by value takes
// the message; the last holder frees it.
using MessagePtr = std::unique_ptr<MessageHeader, MessageDeleter>;

// A zero-filled message of the given type and data length; null when memory
// cannot be had.
MessagePtr allocMessage(uint8_t type, uint32_t dataLength);

// A message of the given type and data length whose other header bytes are
// zero and whose data bytes the caller overwrites, every one of them; null
// when memory cannot be had.
MessagePtr allocMessageUncleared(uint8_t type, uint32_t dataLength);

// Another holder of the same message, for one that keeps it while it travels
// on (a request kept to be sent again after a cancel): no copy is made. A
// message with more than one holder is read, never written.
MessagePtr shareMessage(MessageHeader& message);

// A message whose first 33 bytes are `header` (which must hold that many) and
// whose dataLength data bytes, as that header says, the caller fills; null
// when memory cannot be had.
MessagePtr allocMessageWithHeader(const uint8_t* header);

// A copy of the message at the start of bytes, which hold length bytes:
// exactly 33 + the dataLength found there. Null when the bytes are shorter
// than a header or than the data the header claims (or memory is short).
MessagePtr copyMessage(const uint8_t* bytes, size_t length);
