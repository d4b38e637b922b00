#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>
#include <initializer_list>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

// A bus payload that also has a one-line XML form, the payload part of the
// "EVT" control request: one element named after the class, "eventId" first.
class SerializablePayload : public wxObject {
public:
    ~SerializablePayload() override = default;

    // The element for this payload sent with event id `eventId`, followed by
    // one line feed.
    virtual wxString serialize(int eventId) const = 0;
    // Sets the fields from the attributes of the document's first element,
    // whatever its name. False, fields untouched, when the text does not parse
    // or holds no element; missing or malformed attributes give 0, "" or false.
    virtual bool deserialize(const wxString& xml) = 0;

protected:
    SerializablePayload() = default;
    SerializablePayload(const SerializablePayload&) : wxObject() {}
    SerializablePayload& operator=(const SerializablePayload&) { return *this; }

    struct Attribute {
        const char* name;
        wxString value;
    };

    static wxString printElement(const char* className, int eventId, std::initializer_list<Attribute> attributes);
    static wxString unsignedText(uint32_t value);
    static wxString signedText(int32_t value);
    static wxString flagText(bool value);

    // `doc` keeps the returned element alive.
    static const tinyxml2::XMLElement* firstElement(tinyxml2::XMLDocument& doc, const wxString& xml);
    static wxString readText(const tinyxml2::XMLElement* element, const char* name);
    // Unsigned decimal as wxString::ToULong reads it; high bits dropped.
    static uint32_t readAddress(const tinyxml2::XMLElement* element, const char* name);
    // As atoi reads it; the caller keeps the bits its field holds.
    static int readInteger(const tinyxml2::XMLElement* element, const char* name);
    static bool readFlag(const tinyxml2::XMLElement* element, const char* name);
};
