#pragma once

#include "link/MessageHeader.h"

#include <cstddef>
#include <utility>
#include <vector>

// A first-in first-out queue of messages whose room only grows, so a steady
// stream through it allocates nothing. Not locked: its owner's lock guards it.
class MessageRing {
public:
    // A message, or the number of a frame its owner already made of one.
    struct Entry {
        MessagePtr message;
        int frame = -1;
    };

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    void push(MessagePtr message) { push(Entry{std::move(message), -1}); }
    void push(Entry entry)
    {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(entry);
        ++count_;
    }
    // The oldest entry; the ring must not be empty.
    Entry pop()
    {
        Entry entry = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return entry;
    }

private:
    void grow()
    {
        std::vector<Entry> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (size_t i = 0; i < count_; ++i)
            larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<Entry> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};
