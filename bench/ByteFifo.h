#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Bytes in the order they were put, kept as the chunks they came in so a
// large transfer is copied once in and once out. Not thread-safe.
class ByteFifo {
public:
    void put(const uint8_t* bytes, size_t n);
    // Up to `room` bytes into `out`; the count taken.
    size_t take(uint8_t* out, size_t room);
    size_t size() const { return size_; }

private:
    std::deque<std::vector<uint8_t>> chunks_;
    size_t frontTaken_ = 0;  // bytes of the front chunk already taken
    size_t size_ = 0;
};
