#include "link/GrowBuffer.h"

#include <new>

bool GrowBuffer::reserve(size_t size)
{
    if (block_ && capacity_ >= size)
        return true;
    block_.reset();
    capacity_ = 0;
    // A zero-length request still gets a block, so data() is never null for
    // the codecs that pass it on.
    block_.reset(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!block_)
        return false;
    capacity_ = size;
    return true;
}
