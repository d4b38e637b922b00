#include "core/SerializablePayload.h"

#include <tinyxml2.h>
#include <cstdlib>
#include <cstring>

namespace {

// wxString can hold, and its UTF-8 decoder even produces, code points beyond
// U+10FFFF, which its encoder then refuses with an assertion. Such text has
// no UTF-8 form in either direction.
bool withinUnicode(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if ((*it).GetValue() > 0x10FFFF)
            return false;
    }
    return true;
}

// A text that has no UTF-8 form is carried as an empty value.
wxScopedCharBuffer toUtf8(const wxString& text)
{
    if (!withinUnicode(text))
        return wxScopedCharBuffer::CreateNonOwned("", 0);
    return text.utf8_str();
}

wxString fromUtf8(const char* text)
{
    const wxString decoded = wxString::FromUTF8(text);
    return withinUnicode(decoded) ? decoded : wxString();
}

const char* orEmpty(const wxScopedCharBuffer& buffer)
{
    return buffer.data() != nullptr ? buffer.data() : "";
}

}  // namespace

wxString SerializablePayload::printElement(const char* className, int eventId,
                                           std::initializer_list<Attribute> attributes)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* element = doc.NewElement(className);
    element->SetAttribute("eventId", orEmpty(toUtf8(wxString::Format("%d", eventId))));
    for (const Attribute& attribute : attributes) {
        const wxScopedCharBuffer value = toUtf8(attribute.value);
        element->SetAttribute(attribute.name, orEmpty(value));
    }
    doc.InsertEndChild(element);

    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // Decoded as UTF-8 whatever the process locale, so no text is lost.
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

wxString SerializablePayload::unsignedText(uint32_t value)
{
    return wxString::Format("%u", static_cast<unsigned>(value));
}

wxString SerializablePayload::signedText(int32_t value)
{
    return wxString::Format("%d", static_cast<int>(value));
}

wxString SerializablePayload::flagText(bool value)
{
    return value ? wxString("true") : wxString("false");
}

const tinyxml2::XMLElement* SerializablePayload::firstElement(tinyxml2::XMLDocument& doc, const wxString& xml)
{
    const wxScopedCharBuffer utf8 = toUtf8(xml);
    const char* text = orEmpty(utf8);
    if (doc.Parse(text, std::strlen(text)) != tinyxml2::XML_SUCCESS)
        return nullptr;
    return doc.FirstChildElement();
}

wxString SerializablePayload::readText(const tinyxml2::XMLElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    if (value == nullptr)
        return wxString();
    return fromUtf8(value);
}

uint32_t SerializablePayload::readAddress(const tinyxml2::XMLElement* element, const char* name)
{
    unsigned long value = 0;
    readText(element, name).ToULong(&value, 10);
    return static_cast<uint32_t>(value);
}

int SerializablePayload::readInteger(const tinyxml2::XMLElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    if (value == nullptr)
        return 0;
    // atoi's own reading, without its undefined result on overflow.
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

bool SerializablePayload::readFlag(const tinyxml2::XMLElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return value != nullptr && std::strcmp(value, "true") == 0;
}
