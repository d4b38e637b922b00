#pragma once

#include "core/HubText.h"

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

// One control request split into its fields. Pure: no state, no log.
struct ControlRequest {
    wxString trimmed;   // the request trimmed at both ends
    wxString command;   // first field, trimmed and upper-cased
    std::vector<wxString> args;  // up to three fields after the command, untouched
    wxString afterFirstComma;    // all text after the first comma (may hold commas)
    wxString afterSecondComma;   // all text after the second comma

    // Field i (0 for the first after the command), empty when absent.
    wxString arg(size_t i) const { return i < args.size() ? args[i] : wxString(); }
    bool hasArg(size_t i) const { return i < args.size(); }
};

ControlRequest parseControlRequest(const wxString& text);

// Splits at "," keeping empty fields except a trailing one.
std::vector<wxString> splitFields(const wxString& text);

// The bare decimal device address form: address = N mod 2^32, connection id
// = bits 32..47. False when the text is not an unsigned decimal of 64 bits.
bool parseNumericAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

// "host.N": the host part and the device address (low 32 bits of N). False
// when there is no dot or N is not decimal.
bool splitHostAddress(const wxString& text, wxString& host, uint32_t& address);

// A device password ("USE" with its third field) or a configuration
// request naming the saved passwords.
bool carriesPassword(const ControlRequest& request);

// Leading decimal digits with an optional sign, as atoi reads them; 0 when none.
long leadingNumber(const wxString& text);

// Socket framing: a request ends at the byte 0x04. Returns true and the
// request bytes once `received` holds the terminator.
bool takeSocketRequest(const std::string& received, std::string& request);
// The request bytes decoded as UTF-8; each invalid sequence becomes U+FFFD.
wxString decodeRequestBytes(const std::string& bytes);
// FIFO framing: one line (the line end kept) or everything up to end of
// file. True and the line once `received` holds a line end.
bool takeFifoLine(const std::string& received, std::string& line);
// The reply for the response FIFO: UTF-8 followed by U+0001.
std::string frameFifoReply(const wxString& reply);
// The reply for the socket: UTF-8, no terminator.
std::string frameSocketReply(const wxString& reply);

constexpr char kSocketRequestEnd = '\x04';
constexpr char kFifoReplyEnd = '\x01';
