/*
 * Tests printing and reading of every payload type through the SerializablePayload base.
 * serialize(eventId) prints one element named after the type, eventId first, then each field in a
 * fixed order; deserialize reads the first element of any name, sets fields whose attributes are
 * missing to zero or empty, wraps numbers to the field's width, and refuses text without a
 * complete element, keeping the fields then. Factory lets each table case make a filled object and
 * a fresh one of the same type.
 */
#include <gtest/gtest.h>

#include "core/AddressConnIdStringPayload.h"
#include "core/HostPortPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StringPayload.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumenoPayload.h"

#include <functional>
#include <memory>
#include <string>

namespace {

using PayloadPtr = std::unique_ptr<SerializablePayload>;
using Factory = std::function<PayloadPtr()>;

// A factory that default-constructs T, used as the fresh object a text is read into.
template <class T>
Factory empty()
{
    return [] { return PayloadPtr(new T()); };
}

// Compared as UTF-8 bytes so the expected texts can be plain UTF-8 literals.
std::string utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// Expected texts are written out by hand: the element, its attributes in
// order, "/>" and one line feed.
struct PrintCase {
    const char* name;
    // Makes an object with every field set to a telling value.
    Factory filled;
    // Makes a default object of the same type to read the printed text back into.
    Factory fresh;
    int eventId;
    const char* expected;  // UTF-8
};

// One case per payload type, with values at the edges: the largest 32-bit address and 16-bit
// connection id, a negative port, characters needing escapes and non-ASCII text.
const PrintCase printCases[] = {
    {"QualifiedAddressPayload",
     [] {
         auto p = new QualifiedAddressPayload();
         p->address = 7;
         p->connectionId = 3;
         return PayloadPtr(p);
     },
     empty<QualifiedAddressPayload>(), 58,
     "<QualifiedAddressPayload eventId=\"58\" address=\"7\" connectionId=\"3\"/>\n"},
    {"StringPayload",
     [] {
         auto p = new StringPayload();
         p->string = "a & b < c";
         return PayloadPtr(p);
     },
     empty<StringPayload>(), 63, "<StringPayload eventId=\"63\" string=\"a &amp; b &lt; c\"/>\n"},
    {"AddressConnIdStringPayload",
     [] { return PayloadPtr(new AddressConnIdStringPayload(4294967295u, 65535, "p\"w'>")); },
     empty<AddressConnIdStringPayload>(), 81,
     "<AddressConnIdStringPayload eventId=\"81\" address=\"4294967295\" connectionId=\"65535\" "
     "string=\"p&quot;w&apos;&gt;\"/>\n"},
    {"HostPortPayload",
     [] {
         auto p = new HostPortPayload();
         p->host = "10.0.0.1";
         p->port = -5;
         return PayloadPtr(p);
     },
     empty<HostPortPayload>(), 21, "<HostPortPayload eventId=\"21\" host=\"10.0.0.1\" port=\"-5\"/>\n"},
    {"SetDeviceNicknamePayload",
     [] {
         auto p = new SetDeviceNicknamePayload();
         p->address = 12;
         p->connectionId = 2;
         // Printed in decimal: 0x1234 is 4660 and 0xabcd is 43981.
         p->idVendor = 0x1234;
         p->idProduct = 0xabcd;
         p->deviceSerial = "SN1";
         // Non-ASCII text is printed as its UTF-8 bytes, not as character references.
         p->nickname = wxString::FromUTF8("K\xc3\xa4se \xe2\x82\xac");
         return PayloadPtr(p);
     },
     empty<SetDeviceNicknamePayload>(), 25,
     "<SetDeviceNicknamePayload eventId=\"25\" address=\"12\" connectionId=\"2\" idVendor=\"4660\" "
     "idProduct=\"43981\" deviceSerial=\"SN1\" nickname=\"K\xc3\xa4se \xe2\x82\xac\"/>\n"},
    {"RenameServerPayload",
     [] {
         auto p = new RenameServerPayload();
         p->serverSerial = "S-1";
         p->serverName = "Lab hub";
         return PayloadPtr(p);
     },
     empty<RenameServerPayload>(), 18,
     "<RenameServerPayload eventId=\"18\" serverSerial=\"S-1\" serverName=\"Lab hub\"/>\n"},
    {"IgnoreDevicePayload",
     [] {
         auto p = new IgnoreDevicePayload();
         p->idVendor = 1;
         p->idProduct = 2;
         p->connectionId = 3;
         p->deviceSerial = "X";
         p->qualifyBySerial = true;
         // Booleans print as "true" or "false".
         return PayloadPtr(p);
     },
     empty<IgnoreDevicePayload>(), 73,
     "<IgnoreDevicePayload eventId=\"73\" idVendor=\"1\" idProduct=\"2\" connectionId=\"3\" "
     "deviceSerial=\"X\" qualifyBySerial=\"true\"/>\n"},
    {"ReversePayload",
     [] {
         auto p = new ReversePayload();
         p->serverSerial = "S";
         p->clientHost = "client.lan";
         p->clientPort = 4294967295u;
         return PayloadPtr(p);
     },
     empty<ReversePayload>(), 75,
     "<ReversePayload eventId=\"75\" serverSerial=\"S\" clientHost=\"client.lan\" clientPort=\"4294967295\"/>\n"},
    {"ToggleAutoUsePayload",
     [] {
         auto p = new ToggleAutoUsePayload();
         p->serverSerial = "S2";
         p->serverName = "hub";
         p->serverInterfaceName = "eth0";
         p->idProduct = 0x5678;
         p->idVendor = 0x1234;
         p->address = 9;
         p->connectionId = 4;
         // 255 is the largest value the state field keeps; the read cases wrap 257 to 1.
         p->state = 255;
         return PayloadPtr(p);
     },
     empty<ToggleAutoUsePayload>(), 52,
     "<ToggleAutoUsePayload eventId=\"52\" serverSerial=\"S2\" serverName=\"hub\" serverInterfaceName=\"eth0\" "
     "idProduct=\"22136\" idVendor=\"4660\" address=\"9\" connectionId=\"4\" state=\"255\"/>\n"},
    {"ToggleLumenoPayload",
     [] {
         auto p = new ToggleLumenoPayload();
         p->on = true;
         p->serverSerial = "S9";
         return PayloadPtr(p);
     },
     empty<ToggleLumenoPayload>(), -1, "<ToggleLumenoPayload eventId=\"-1\" serverSerial=\"S9\" on=\"true\"/>\n"},
};

TEST(SerializablePayload, PrintsExactlyAndReadsBack)
{
    for (const PrintCase& c : printCases) {
        SCOPED_TRACE(c.name);
        PayloadPtr payload = c.filled();
        const wxString text = payload->serialize(c.eventId);
        EXPECT_EQ(utf8(text), c.expected);
        // A second call must print the same text, so printing does not change the object.
        EXPECT_EQ(utf8(payload->serialize(c.eventId)), c.expected) << "serialize changed the object";

        PayloadPtr back = c.fresh();
        ASSERT_TRUE(back->deserialize(text));
        // Reading into a fresh object and printing again must give the same text, so every field
        // survives the round trip.
        EXPECT_EQ(utf8(back->serialize(c.eventId)), c.expected);
    }
}

// Each input is read into a fresh object which is then printed with event
// id 1, so every field shows.
struct ReadCase {
    const char* name;
    Factory fresh;
    const char* input;
    const char* expected;
};

// Wrap examples: 4294967297 is 2^32 + 1, so a 32-bit address reads 1; 65537 in 16 bits reads 1; -1
// reads 4294967295 and 65535; 70000 in 16 bits is 70000 - 65536 = 4464; 257 in 8 bits is 1; a port
// of 4294967298 reads 2. A number too large for 64 bits reads 0 instead of wrapping, and a value
// without leading digits reads 0.
const ReadCase readCases[] = {
    {"numbers wrap to their width", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload eventId=\"1\" address=\"4294967297\" connectionId=\"65537\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"1\" connectionId=\"1\"/>\n"},
    {"leading blanks, signs and trailing junk", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload address=\"  +42xyz\" connectionId=\" 12abc\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"42\" connectionId=\"12\"/>\n"},
    {"negative numbers wrap", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload address=\"-1\" connectionId=\"-1\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"4294967295\" connectionId=\"65535\"/>\n"},
    {"no digits give 0", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload address=\"x1\" connectionId=\"\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"0\" connectionId=\"0\"/>\n"},
    {"missing connectionId gives 0", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload eventId=\"58\" address=\"5\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"5\" connectionId=\"0\"/>\n"},
    {"address beyond 64 bits gives 0", empty<QualifiedAddressPayload>(),
     "<QualifiedAddressPayload address=\"99999999999999999999999\"/>",
     "<QualifiedAddressPayload eventId=\"1\" address=\"0\" connectionId=\"0\"/>\n"},
    {"8-bit and 16-bit fields wrap", empty<ToggleAutoUsePayload>(),
     "<ToggleAutoUsePayload idProduct=\"65536\" idVendor=\"70000\" address=\"3\" connectionId=\"2\" state=\"257\"/>",
     "<ToggleAutoUsePayload eventId=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" "
     "idProduct=\"0\" idVendor=\"4464\" address=\"3\" connectionId=\"2\" state=\"1\"/>\n"},
    {"signed port", empty<HostPortPayload>(), "<HostPortPayload host=\"h\" port=\"-7\"/>",
     "<HostPortPayload eventId=\"1\" host=\"h\" port=\"-7\"/>\n"},
    {"port beyond 32 bits wraps", empty<HostPortPayload>(), "<HostPortPayload host=\"h\" port=\"4294967298\"/>",
     "<HostPortPayload eventId=\"1\" host=\"h\" port=\"2\"/>\n"},
    {"32-bit client port", empty<ReversePayload>(), "<ReversePayload clientPort=\"-1\"/>",
     "<ReversePayload eventId=\"1\" serverSerial=\"\" clientHost=\"\" clientPort=\"4294967295\"/>\n"},
    {"flag TRUE is false", empty<IgnoreDevicePayload>(), "<IgnoreDevicePayload qualifyBySerial=\"TRUE\"/>",
     "<IgnoreDevicePayload eventId=\"1\" idVendor=\"0\" idProduct=\"0\" connectionId=\"0\" deviceSerial=\"\" "
     "qualifyBySerial=\"false\"/>\n"},
    {"flag 1 is false", empty<ToggleLumenoPayload>(), "<ToggleLumenoPayload serverSerial=\"a\" on=\"1\"/>",
     "<ToggleLumenoPayload eventId=\"1\" serverSerial=\"a\" on=\"false\"/>\n"},
    {"flag true", empty<ToggleLumenoPayload>(), "<ToggleLumenoPayload on=\"true\"/>",
     "<ToggleLumenoPayload eventId=\"1\" serverSerial=\"\" on=\"true\"/>\n"},
    {"entities resolved", empty<StringPayload>(), "<StringPayload string=\"&lt;a&gt; &amp; &#x41;&#66;\"/>",
     "<StringPayload eventId=\"1\" string=\"&lt;a&gt; &amp; AB\"/>\n"},
    {"other element name reads what exists", empty<RenameServerPayload>(),
     "<StringPayload eventId=\"63\" string=\"x\" serverName=\"n\"/>",
     "<RenameServerPayload eventId=\"1\" serverSerial=\"\" serverName=\"n\"/>\n"},
    {"only the first element counts", empty<StringPayload>(),
     "<!-- c --><A string=\"first\"><B string=\"inner\"/></A>",
     "<StringPayload eventId=\"1\" string=\"first\"/>\n"},
};

TEST(SerializablePayload, ReadsAttributesByTheirRules)
{
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(c.name);
        PayloadPtr payload = c.fresh();
        ASSERT_TRUE(payload->deserialize(wxString::FromUTF8(c.input)));
        // Flags count as true only for the exact text "true"; numeric character references are
        // resolved; an element of another name still gives the attributes this type knows, and
        // only the first element's attributes count, not a nested one.
        EXPECT_EQ(utf8(payload->serialize(1)), c.expected);
    }
}

TEST(SerializablePayload, MissingAttributesEmptyEarlierValues)
{
    SetDeviceNicknamePayload payload;
    payload.address = 1;
    payload.connectionId = 2;
    payload.idVendor = 3;
    payload.idProduct = 4;
    payload.deviceSerial = "d";
    payload.nickname = "n";
    // Only nickname is given, so the five other fields are reset rather than kept: a read is not a
    // partial update.
    ASSERT_TRUE(payload.deserialize("<SetDeviceNicknamePayload nickname=\"new\"/>"));
    EXPECT_EQ(utf8(payload.serialize(25)),
              "<SetDeviceNicknamePayload eventId=\"25\" address=\"0\" connectionId=\"0\" idVendor=\"0\" "
              "idProduct=\"0\" deviceSerial=\"\" nickname=\"new\"/>\n");
}

TEST(SerializablePayload, TextWithoutElementIsRefusedAndFieldsKept)
{
    // Empty and blank text, non-XML, an unclosed tag, a mismatched end tag, and a comment or
    // declaration with no element.
    const char* const inputs[] = {
        "",
        "   ",
        "not xml",
        "<StringPayload string=\"x\"",
        "<StringPayload string=\"x\"></Other>",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\"?>",
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        for (const PrintCase& c : printCases) {
            SCOPED_TRACE(c.name);
            PayloadPtr payload = c.filled();
            // Refused, and the filled values print exactly as before, unlike a successful read
            // with missing attributes.
            EXPECT_FALSE(payload->deserialize(input));
            EXPECT_EQ(utf8(payload->serialize(c.eventId)), c.expected);
        }
    }
}

TEST(SerializablePayload, AwkwardTextsSurviveTheRoundTrip)
{
    // The empty string, the five XML special characters, text already shaped like an entity, tab
    // and line feed (which XML would normalise to spaces in an attribute unless escaped),
    // non-ASCII text and a 1000-character string.
    const wxString texts[] = {
        "",
        "&<>\"'",
        "&amp; literally",
        "tab\tand\nnewline",
        wxString::FromUTF8("\xf0\x9f\x94\x8c plug \xc3\xbc"),
        wxString(1000, 'x'),
    };
    for (const wxString& text : texts) {
        SCOPED_TRACE(utf8(text));
        AddressConnIdStringPayload source(1, 2, text);
        AddressConnIdStringPayload back;
        ASSERT_TRUE(back.deserialize(source.serialize(81)));
        EXPECT_EQ(back.string, text);
        EXPECT_EQ(back.address, 1u);
        EXPECT_EQ(back.connectionId, 2);
    }
}

// Reports any wx assertion as a test failure with its place, condition and message.
void failOnAssert(const wxString& file, int line, const wxString&, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE() << "assertion at " << file << ":" << line << ": " << cond << " " << msg;
}

struct FailOnAssert {
    // wxSetAssertHandler returns the handler it replaces, which the destructor puts back.
    wxAssertHandler_t previous = wxSetAssertHandler(failOnAssert);
    ~FailOnAssert() { wxSetAssertHandler(previous); }
};

// wxString can hold code points beyond U+10FFFF (its UTF-8 decoder makes them
// from "&#x110000;"); they have no UTF-8 form and must not reach the
// library's assertion.
TEST(SerializablePayload, CodePointsBeyondUnicodeCountAsNotUtf8)
{
    FailOnAssert guard;
    wxString beyond("ok");
    // Appends a code point beyond U+10FFFF, which has no UTF-8 form.
    beyond += wxUniChar(0x110000);

    StringPayload payload;
    payload.string = beyond;
    // A string holding such a code point prints as an empty attribute value.
    EXPECT_EQ(utf8(payload.serialize(63)), "<StringPayload eventId=\"63\" string=\"\"/>\n");

    payload.string = "kept";
    // The trailing code point makes the whole input count as not UTF-8: refused, with the string
    // kept.
    EXPECT_FALSE(payload.deserialize("<StringPayload string=\"x\"/>" + beyond));
    EXPECT_EQ(payload.string, "kept");

    // The reference itself is accepted as an element, but the value it makes reads as an empty
    // string.
    ASSERT_TRUE(payload.deserialize("<StringPayload string=\"ok&#x110000;\"/>"));
    EXPECT_EQ(payload.string, "");
}

}  // namespace
