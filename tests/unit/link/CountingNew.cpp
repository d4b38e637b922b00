/*
 * Replaces the global operator new and delete with malloc and free, and counts each allocation on
 * a thread while at least one CountingNew lives there; calls() subtracts the count taken at
 * construction.
 */
#include "CountingNew.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int counting = 0;
thread_local long callCount = 0;

}  // namespace

void* operator new(std::size_t size)
{
    if (counting != 0)
        ++callCount;
    // A zero-byte request asks malloc for one byte, so the call still returns a usable block.
    if (void* block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

CountingNew::CountingNew() : start_(callCount)
{
    ++counting;
}

CountingNew::~CountingNew()
{
    --counting;
}

long CountingNew::calls() const
{
    return callCount - start_;
}
