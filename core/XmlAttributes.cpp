/*
 * Writes tinyxml2 attributes from wxString texts, flags, 32-bit numbers and byte buffers. Each
 * writer formats its value into a C string and passes it to SetAttribute. base64 goes through
 * text, so the encoded result is also written as UTF-8.
 */
#include "core/XmlAttributes.h"

#include <wx/base64.h>

#include <tinyxml2.h>

#include <cstdio>

void XmlAttributes::text(tinyxml2::XMLElement& element, const char* name, const wxString& value)
{
    const wxScopedCharBuffer utf8 = value.utf8_str();
    // When the UTF-8 buffer is null, the attribute is written as empty rather than passed a null
    // pointer.
    element.SetAttribute(name, utf8.data() != nullptr ? utf8.data() : "");
}

void XmlAttributes::flag(tinyxml2::XMLElement& element, const char* name, bool value)
{
    element.SetAttribute(name, value ? "true" : "false");
}

void XmlAttributes::number(tinyxml2::XMLElement& element, const char* name, uint32_t value)
{
    // Sixteen bytes hold the longest 32-bit decimal with its terminator ("-2147483648" is 12
    // bytes), so snprintf never truncates here or in signedNumber.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(value));
    element.SetAttribute(name, buffer);
}

void XmlAttributes::signedNumber(tinyxml2::XMLElement& element, const char* name, int32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(value));
    element.SetAttribute(name, buffer);
}

void XmlAttributes::base64(tinyxml2::XMLElement& element, const char* name, const uint8_t* bytes, size_t size)
{
    text(element, name, wxBase64Encode(bytes, size));
}
