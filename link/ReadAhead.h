#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes a receive brought beyond what was asked for, handed out first by the
// next reads. A read of less than kSize receives into it, so small messages
// cost one receive call, and messages that came back to back often none.
class ReadAhead {
public:
    static constexpr size_t kSize = 4096;

    // Copies up to n held bytes to buffer; how many it copied.
    size_t take(uint8_t* buffer, size_t n)
    {
        const size_t taken = std::min(n, end_ - begin_);
        if (taken != 0) {
            std::memcpy(buffer, bytes_.data() + begin_, taken);
            begin_ += taken;
        }
        return taken;
    }
    // Where a receive of at most kSize bytes goes, once nothing is held.
    uint8_t* room() { return bytes_.data(); }
    // That receive brought `got` bytes.
    void filled(size_t got)
    {
        begin_ = 0;
        end_ = std::min(got, kSize);
    }

private:
    std::array<uint8_t, kSize> bytes_;
    size_t begin_ = 0;
    size_t end_ = 0;
};
