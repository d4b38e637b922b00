#include "link/WireText.h"

#include <cstring>

namespace wiretext {

wxString decode(const uint8_t* field, size_t width, utf8text::Lines lines)
{
    if (field == nullptr || width == 0)
        return wxString();
    // Nothing beyond the field is looked at for the end of the text.
    const void* zero = std::memchr(field, 0, width);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
    if (length == 0)
        return wxString();
    return utf8text::printable(utf8text::decode(reinterpret_cast<const char*>(field), length), lines);
}

std::string encode(const wxString& text, const wxMBConv& conv)
{
    if (text.empty())
        return std::string();
    const std::wstring wide = text.ToStdWstring();
    const size_t needed = conv.FromWChar(nullptr, 0, wide.data(), wide.size());
    if (needed == wxCONV_FAILED || needed == 0)
        return std::string();
    std::string out(needed, '\0');
    if (conv.FromWChar(&out[0], out.size(), wide.data(), wide.size()) == wxCONV_FAILED)
        return std::string();
    // Some converters count a terminating zero they were not asked for.
    const size_t zero = out.find('\0');
    if (zero != std::string::npos)
        out.resize(zero);
    return out;
}

void putField(uint8_t* field, size_t maxBytes, const std::string& bytes)
{
    std::memcpy(field, bytes.data(), bytes.size() < maxBytes ? bytes.size() : maxBytes);
}

}  // namespace wiretext
