#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A scratch buffer that only grows: when it is too small it is replaced by a
// block of exactly the size asked for (the old contents are not kept), and it
// never shrinks, so a steady stream of messages reuses one block.
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    GrowBuffer(GrowBuffer&&) = default;
    GrowBuffer& operator=(GrowBuffer&&) = default;

    // False when the block cannot be had; the buffer is then empty.
    bool reserve(size_t size);

    uint8_t* data() { return block_.get(); }
    const uint8_t* data() const { return block_.get(); }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<uint8_t[]> block_;
    size_t capacity_ = 0;
};
