#pragma once

#include "link/MessageHeader.h"

#include <cstddef>
#include <utility>
#include <vector>

// A first-in first-out queue of messages whose room only grows, so a steady
// stream through it allocates nothing. Not locked: its owner's lock guards it.
class MessageRing {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }

    void push(MessagePtr message)
    {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(message);
        ++count_;
    }
    // The oldest message; the ring must not be empty.
    MessagePtr pop()
    {
        MessagePtr message = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return message;
    }

private:
    void grow()
    {
        std::vector<MessagePtr> larger(slots_.empty() ? 16 : 2 * slots_.size());
        for (size_t i = 0; i < count_; ++i)
            larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<MessagePtr> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};
