#pragma once

#include <wx/string.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}

// Attribute writers for the documents the system prints: texts as UTF-8,
// flags as "true"/"false", byte fields in Base64 with "=" padding.
class XmlAttributes {
public:
    static void text(tinyxml2::XMLElement& element, const char* name, const wxString& value);
    static void flag(tinyxml2::XMLElement& element, const char* name, bool value);
    // Callers pass narrower unsigned fields, which widen without sign extension.
    static void number(tinyxml2::XMLElement& element, const char* name, uint32_t value);
    static void signedNumber(tinyxml2::XMLElement& element, const char* name, int32_t value);
    static void base64(tinyxml2::XMLElement& element, const char* name, const uint8_t* bytes, size_t size);

    template <size_t N>
    static void base64(tinyxml2::XMLElement& element, const char* name, const std::array<uint8_t, N>& bytes)
    {
        base64(element, name, bytes.data(), N);
    }
};
