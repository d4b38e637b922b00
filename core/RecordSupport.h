#pragma once

#include <wx/any.h>
#include <cstdint>

// Every payload and record class travels by value inside a wxThreadEvent's
// wxAny. Each class gets its own explicit value type: declared next to the
// class, so every translation unit sees the same specialisation, and defined
// once in the class's source file, so the type identity that
// wxAny::CheckType<T>() compares is a single object made before main runs.
#define QZCL_DECLARE_ANY_RECORD(CLS) wxDECLARE_ANY_TYPE(CLS, )
#define QZCL_IMPLEMENT_ANY_RECORD(CLS) WX_IMPLEMENT_ANY_VALUE_TYPE(wxAnyValueTypeImpl<CLS>)

namespace recordblock {

// Replaces an owned C-allocated byte block with a copy of `size` bytes at
// `bytes`. The copy is made before the old block is freed, so `bytes` may be
// the block itself. No bytes, a size below 1 or a failed allocation leave no
// block and a length of 0.
void assign(uint8_t*& data, int32_t& length, const void* bytes, int32_t size);

// Frees an owned block and leaves no block behind.
void release(uint8_t*& data, int32_t& length);

}  // namespace recordblock
