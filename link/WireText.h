#pragma once

#include "core/Utf8Text.h"

#include <wx/string.h>
#include <wx/strconv.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Texts inside message bodies: fixed-width fields or the rest of a body,
// each ending at its first zero byte. A field without a zero byte ends at its
// own end; nothing past the field is ever read.
namespace wiretext {

// The text of the `width` bytes at `field`, up to the first zero byte within
// them: UTF-8 decoded strictly, invalid sequences replaced, and made
// printable (see utf8text::printable), since every such text comes from a
// server.
wxString decode(const uint8_t* field, size_t width, utf8text::Lines lines = utf8text::Lines::Single);

// The bytes of `text` in the converter's encoding, without a terminating
// zero; empty when the text cannot be converted.
std::string encode(const wxString& text, const wxMBConv& conv);

// Copies at most `maxBytes` of `bytes` to `field`; the caller's buffer is
// already zero-filled, so what follows stays zero.
void putField(uint8_t* field, size_t maxBytes, const std::string& bytes);

}  // namespace wiretext
