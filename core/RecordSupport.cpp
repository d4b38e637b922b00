/*
 * Copies and frees the malloc'd byte blocks that record classes own, so their copy constructors,
 * assignments and destructors all keep the pointer and its length in step.
 */
#include "core/RecordSupport.h"

#include <cstdlib>
#include <cstring>

namespace recordblock {

void assign(uint8_t*& data, int32_t& length, const void* bytes, int32_t size)
{
    uint8_t* fresh = nullptr;
    int32_t freshLength = 0;
    if (bytes != nullptr && size > 0) {
        fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (fresh != nullptr) {
            std::memcpy(fresh, bytes, static_cast<size_t>(size));
            freshLength = size;
        }
    }
    std::free(data);
    data = fresh;
    length = freshLength;
}

void release(uint8_t*& data, int32_t& length)
{
    std::free(data);
    data = nullptr;
    length = 0;
}

}  // namespace recordblock
