#pragma once

#include "link/MessageHeader.h"

#include <wx/string.h>

#include <cstdint>

// The connection's own small messages: keep-alive, clock and debug level.
// Pure builders; null only when memory cannot be had.
namespace connmsg {

MessagePtr buildPing();
MessagePtr buildClientReady();
// 37 bytes: the seconds since 1970 UTC, cut to 32 bits, at byte 33.
MessagePtr buildTimeAnswer(uint32_t utcSeconds);
// 66 bytes: the level at 33, the text in the C library's encoding at 34..65,
// zero-padded, without a terminator when it fills the field.
MessagePtr buildSetServerDebugLevel(uint8_t level, const wxString& text);

}  // namespace connmsg
