/*
 * A FIFO of byte chunks: put() appends each non-empty input as its own chunk, and take() drains
 * from the front chunk using a read offset into it. size_ tracks the bytes not yet taken.
 */
#include "ByteFifo.h"

#include <algorithm>
#include <cstring>

void ByteFifo::put(const uint8_t* bytes, size_t n)
{
    // Empty puts store no chunk, so every chunk has bytes and take() always advances.
    if (n == 0)
        return;
    chunks_.emplace_back(bytes, bytes + n);
    size_ += n;
}

size_t ByteFifo::take(uint8_t* out, size_t room)
{
    size_t taken = 0;
    while (taken < room && !chunks_.empty()) {
        std::vector<uint8_t>& front = chunks_.front();
        const size_t n = std::min(room - taken, front.size() - frontTaken_);
        std::memcpy(out + taken, front.data() + frontTaken_, n);
        taken += n;
        frontTaken_ += n;
        if (frontTaken_ == front.size()) {
            chunks_.pop_front();
            frontTaken_ = 0;
        }
    }
    size_ -= taken;
    return taken;
}
