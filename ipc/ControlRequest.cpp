/*
 * Splits control requests into a command and its comma-separated fields, reads the bare numeric
 * and "host.N" device address forms, and frames request and reply bytes for the socket and FIFO
 * channels. parseControlRequest builds on splitFields, splitHostAddress falls back from
 * parseNumericAddress, and frameFifoReply extends frameSocketReply.
 */
#include "ipc/ControlRequest.h"

#include "core/Utf8Text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
wxString trimmedBoth(const wxString& text)
{
    wxString t(text);
    t.Trim(true).Trim(false);
    return t;
}

bool allDigits(const wxString& text)
{
    if (text.empty())
        return false;
    for (wxUniChar c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}
}  // namespace

std::vector<wxString> splitFields(const wxString& text)
{
    std::vector<wxString> fields;
    if (text.empty())
        return fields;
    size_t start = 0;
    // Each comma ends one field, so "a,,b," gives "a", "", "b" and "," alone gives one empty
    // field; text after the last comma is kept only when it is not empty.
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == wxString::npos) {
            if (start < text.length())
                fields.push_back(text.substr(start));
            break;
        }
        fields.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

ControlRequest parseControlRequest(const wxString& text)
{
    ControlRequest r;
    r.trimmed = trimmedBoth(text);
    std::vector<wxString> fields = splitFields(r.trimmed);
    if (!fields.empty())
        r.command = trimmedBoth(fields[0]).Upper();
    // Fields past the fourth are not kept here; afterFirstComma and afterSecondComma still hold
    // the whole tail, commas included.
    for (size_t i = 1; i < fields.size() && i <= 3; ++i)
        r.args.push_back(fields[i]);
    size_t first = r.trimmed.find(',');
    if (first != wxString::npos) {
        r.afterFirstComma = r.trimmed.substr(first + 1);
        size_t second = r.trimmed.find(',', first + 1);
        if (second != wxString::npos)
            r.afterSecondComma = r.trimmed.substr(second + 1);
    }
    return r;
}

bool parseNumericAddress(const wxString& text, uint32_t& address, uint16_t& connectionId)
{
    // Twenty digits is as long as a 64-bit value can be; ERANGE still refuses twenty-digit values
    // above 2^64 - 1.
    if (!allDigits(text) || text.length() > 20)
        return false;
    std::string digits = text.ToStdString();
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
    if (errno == ERANGE || end == nullptr || *end != '\0')
        return false;
    // Example: 4294967298 (2^32 + 2) gives address 2 and connection id 1; bits above 47 are
    // dropped.
    address = static_cast<uint32_t>(n & 0xffffffffULL);
    connectionId = static_cast<uint16_t>((n >> 32) & 0xffffULL);
    return true;
}

bool splitHostAddress(const wxString& text, wxString& host, uint32_t& address)
{
    // The last dot splits, so "a.b.7" gives host "a.b" and 7; the host text is taken as it stands
    // and may be empty.
    size_t dot = text.rfind('.');
    if (dot == wxString::npos)
        return false;
    wxString number = text.substr(dot + 1);
    uint32_t low = 0;
    uint16_t ignored = 0;
    if (!allDigits(number))
        return false;
    // Any length of digits is a number; only its low 32 bits count.
    if (!parseNumericAddress(number, low, ignored)) {
        // Too long for parseNumericAddress: the product wraps modulo 2^64, a multiple of 2^32, so
        // the low 32 bits still match those of the full number.
        unsigned long long n = 0;
        for (wxUniChar c : number)
            n = n * 10 + static_cast<unsigned>(c.GetValue() - '0');
        low = static_cast<uint32_t>(n);
    }
    host = text.substr(0, dot);
    address = low;
    return true;
}

long leadingNumber(const wxString& text)
{
    std::string bytes = text.ToStdString(wxConvUTF8);
    errno = 0;
    // strtol skips leading blanks and stops at the first non-digit, so " 12ab" gives 12; the
    // result is then held to the 32-bit range.
    long n = std::strtol(bytes.c_str(), nullptr, 10);
    if (n > INT32_MAX)
        return INT32_MAX;
    if (n < INT32_MIN)
        return INT32_MIN;
    return n;
}

bool takeSocketRequest(const std::string& received, std::string& request)
{
    size_t end = received.find(kSocketRequestEnd);
    if (end == std::string::npos)
        return false;
    request = received.substr(0, end);
    return true;
}

wxString decodeRequestBytes(const std::string& bytes)
{
    return utf8text::decode(bytes.data(), bytes.size());
}

bool takeFifoLine(const std::string& received, std::string& line)
{
    size_t end = received.find('\n');
    if (end == std::string::npos)
        return false;
    line = received.substr(0, end + 1);
    return true;
}

std::string frameFifoReply(const wxString& reply)
{
    std::string bytes = frameSocketReply(reply);
    bytes.push_back(kFifoReplyEnd);
    return bytes;
}

std::string frameSocketReply(const wxString& reply)
{
    const wxScopedCharBuffer utf8 = reply.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

bool carriesPassword(const ControlRequest& request)
{
    if (request.command == "USE")
        return !request.arg(1).empty();
    // The setting name is matched case-insensitively anywhere in the second field.
    return request.command.StartsWith("CONFIG_") && request.arg(0).Lower().Contains("presavedpasswords");
}
