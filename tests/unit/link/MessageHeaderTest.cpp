/*
 * Tests MessageHeader's wire layout and its allocators. Header fields are little-endian: type at
 * 0, timeout at 1, request handle at 17, address at 25 and data length at 29, with data from 33.
 * Allocations must be zero-filled and exactly sized, and copyMessage must take just the message
 * its header claims. The later tests check that reused blocks keep nothing from earlier messages,
 * that a shared block outlives its first holder, and that uncleared allocation still clears the
 * header.
 */
#include "link/MessageHeader.h"
#include "link/MessageTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Pairs a setter and a getter with the bytes the setter must leave at offset.
struct FieldCase {
    const char* name;
    std::function<void(MessageHeader&)> set;
    std::function<uint64_t(const MessageHeader&)> get;
    size_t offset;
    std::vector<uint8_t> expected;  // little-endian bytes at offset
};

}  // namespace

TEST(MessageHeader, FieldsAreLittleEndianAtTheirOffsets)
{
    const FieldCase cases[] = {
        {"type", [](MessageHeader& m) { m.setType(0xA5); }, [](const MessageHeader& m) { return m.type(); }, 0,
         {0xA5}},
        {"timeoutMs", [](MessageHeader& m) { m.setTimeoutMs(0x04030201); },
         [](const MessageHeader& m) { return m.timeoutMs(); }, 1, {0x01, 0x02, 0x03, 0x04}},
        {"requestHandle", [](MessageHeader& m) { m.setRequestHandle(0x8877665544332211ULL); },
         [](const MessageHeader& m) { return m.requestHandle(); }, 17,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {"address", [](MessageHeader& m) { m.setAddress(0xDEADBEEF); },
         [](const MessageHeader& m) { return m.address(); }, 25, {0xEF, 0xBE, 0xAD, 0xDE}},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Six data bytes give room past the header, so the only byte expected besides the field is
        // the length 6 at 29.
        MessagePtr m = allocMessage(0, 6);
        ASSERT_TRUE(m);
        c.set(*m);
        std::vector<uint8_t> block(m->bytes(), m->bytes() + m->size());
        // Every byte is compared, so a setter that writes outside its field fails.
        for (size_t i = 0; i < block.size(); ++i) {
            uint8_t want = 0;
            if (i >= c.offset && i < c.offset + c.expected.size())
                want = c.expected[i - c.offset];
            else if (i == MessageHeader::kDataLengthOffset)
                want = 6;  // the data length set at allocation
            EXPECT_EQ(block[i], want) << "byte " << i;
        }
        uint64_t value = 0;
        // Rebuilds the value from its bytes, highest first: {0x01, 0x02, 0x03, 0x04} gives
        // 0x04030201.
        for (size_t i = c.expected.size(); i-- > 0;)
            value = (value << 8) | c.expected[i];
        EXPECT_EQ(c.get(*m), value);
    }
}

TEST(MessageHeader, AllocationIsZeroFilledAndExactlySized)
{
    for (uint32_t dataLength : {0u, 1u, 4u, 100000u}) {
        SCOPED_TRACE(dataLength);
        MessagePtr m = allocMessage(MSG_PING, dataLength);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->size(), 33u + dataLength);
        EXPECT_EQ(m->type(), MSG_PING);
        EXPECT_EQ(m->dataLength(), dataLength);
        EXPECT_EQ(m->data(), m->bytes() + 33);
        EXPECT_EQ(m->timeoutMs(), 0u);
        EXPECT_EQ(m->requestHandle(), 0u);
        EXPECT_EQ(m->address(), 0u);
        // Bytes 5–16, between the timeout and the request handle, are reserved and start at zero.
        for (size_t i = 5; i < 17; ++i)
            EXPECT_EQ(m->bytes()[i], 0) << "reserved byte " << i;
        for (uint32_t i = 0; i < dataLength; ++i)
            ASSERT_EQ(m->data()[i], 0) << "data byte " << i;
    }
}

TEST(MessageHeader, CopyTakesExactlyTheClaimedMessage)
{
    struct Case {
        const char* name;
        size_t available;
        uint32_t claimed;
        bool ok;
    };
    // 43 bytes claiming 11 would need 44. A claim of 0xFFFFFFFF plus 33 wraps to 32 in 32 bits,
    // which must still count as too long.
    const Case cases[] = {
        {"shorter than a header", 32, 0, false},
        {"header only", 33, 0, true},
        {"claims one byte more than present", 43, 11, false},
        {"claims all present", 43, 10, true},
        {"trailing bytes ignored", 200, 10, true},
        {"claim that would wrap", 40, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.available);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        // The claim is written only when a whole header exists to hold it.
        if (c.available >= 33) {
            bytes[29] = static_cast<uint8_t>(c.claimed);
            bytes[30] = static_cast<uint8_t>(c.claimed >> 8);
            bytes[31] = static_cast<uint8_t>(c.claimed >> 16);
            bytes[32] = static_cast<uint8_t>(c.claimed >> 24);
        }
        MessagePtr m = copyMessage(bytes.data(), bytes.size());
        ASSERT_EQ(static_cast<bool>(m), c.ok);
        if (!m)
            continue;
        ASSERT_EQ(m->size(), 33u + c.claimed);
        // The copy matches the first 33 + claimed bytes of the source.
        EXPECT_TRUE(std::equal(m->bytes(), m->bytes() + m->size(), bytes.begin()));
    }
}

// Freed blocks of transfer sizes are used again: what a message held must
// not show in the next one, allocated or copied.
TEST(MessageHeader, ReusedBlocksStartClean)
{
    // 4096 - 33 makes a whole 4096-byte message; the other two lengths are data sizes of 64 KiB
    // and 512 KiB. Three rounds repeat each free and allocate cycle.
    for (uint32_t length : {4096u - 33u, 65536u, 1u << 19}) {
        SCOPED_TRACE(length);
        for (int round = 0; round < 3; ++round) {
            MessagePtr used = allocMessage(19, length);
            ASSERT_TRUE(used);
            // Dirties the data, then frees the block, so the next allocation of this size must
            // come back zeroed.
            std::fill(used->data(), used->data() + length, 0xAB);
            used.reset();
            MessagePtr fresh = allocMessage(7, length);
            ASSERT_TRUE(fresh);
            EXPECT_EQ(fresh->type(), 7);
            EXPECT_EQ(fresh->dataLength(), length);
            EXPECT_TRUE(std::all_of(fresh->data(), fresh->data() + length, [](uint8_t b) { return b == 0; }));
            // The wire image is filled with 0x5C after its header. Byte 32 is 0 because every
            // length here is below 2^24.
            std::vector<uint8_t> wire(33 + length, 0x5C);
            wire[29] = static_cast<uint8_t>(length);
            wire[30] = static_cast<uint8_t>(length >> 8);
            wire[31] = static_cast<uint8_t>(length >> 16);
            wire[32] = 0;
            // fresh is freed first, so the copy may land in a recently freed block and must
            // overwrite all of it.
            fresh.reset();
            MessagePtr copy = copyMessage(wire.data(), wire.size());
            ASSERT_TRUE(copy);
            EXPECT_TRUE(std::equal(copy->bytes(), copy->bytes() + copy->size(), wire.begin()));
        }
    }
}

// A shared message is one block with two holders: what one holder sees the
// other sees, and the block outlives the first holder to let go, even while
// freed blocks of its size are being handed out again.
TEST(MessageHeader, SharedMessageLivesUntilItsLastHolderLetsGo)
{
    for (uint32_t length : {0u, 13u + 65536u}) {
        SCOPED_TRACE(length);
        // Uncleared allocation, so the data is filled explicitly before being shared.
        MessagePtr first = allocMessageUncleared(MSG_BULK_INT_TRANSFER, length);
        ASSERT_TRUE(first);
        std::fill(first->data(), first->data() + length, 0x3C);
        first->setRequestHandle(77);
        MessagePtr second = shareMessage(*first);
        // Sharing hands back the same block, not a copy.
        ASSERT_EQ(second.get(), first.get());
        first.reset();
        // Blocks of the same size taken and given back meanwhile are others.
        for (int i = 0; i < 3; ++i) {
            MessagePtr other = allocMessage(MSG_PING, length);
            ASSERT_TRUE(other);
            EXPECT_NE(other.get(), second.get());
        }
        EXPECT_EQ(second->type(), MSG_BULK_INT_TRANSFER);
        EXPECT_EQ(second->requestHandle(), 77u);
        EXPECT_EQ(second->dataLength(), length);
        EXPECT_TRUE(std::all_of(second->data(), second->data() + length, [](uint8_t b) { return b == 0x3C; }));
    }
}

// A message whose data its maker overwrites still starts with a clean header.
TEST(MessageHeader, UnclearedAllocationClearsTheHeader)
{
    for (int round = 0; round < 3; ++round) {
        MessagePtr used = allocMessage(19, 65536);
        ASSERT_TRUE(used);
        // Dirties bytes 0–28, every header byte before the data length.
        std::fill(used->bytes(), used->bytes() + 29, 0xAB);
        used.reset();
        MessagePtr fresh = allocMessageUncleared(7, 65536);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->type(), 7);
        EXPECT_EQ(fresh->dataLength(), 65536u);
        // Byte 0 is skipped because it holds the new type.
        EXPECT_TRUE(std::all_of(fresh->bytes() + 1, fresh->bytes() + 29, [](uint8_t b) { return b == 0; }));
    }
}
