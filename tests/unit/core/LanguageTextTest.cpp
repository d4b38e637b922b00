/*
 * Tests the language-text lookup against a small inline sample and against the embedded resource.
 * The text is a series of sections: a code line, then key lines of the form KEY, one or more tabs,
 * optional spaces, "=" and a raw value, with one empty line between sections. lookupLanguageString
 * answers from the section for the code, decodes backslash-n escapes, fills a missing key from a
 * later section and otherwise returns the key itself. The one-argument overload reads the current
 * code and is checked against the explicit one, also from several threads; the raw bytes are
 * parsed independently by parseSections to check the structure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/LanguageText.h"

// Raw bytes of the embedded language resource; ResourcesByExactName checks that
// getResource("language.txt") gives exactly these bytes back.
extern const unsigned char kQzclLanguageData[];
extern const std::size_t kQzclLanguageSize;

namespace {

// Section codes in the order the embedded text must list them; EN-US comes first and is the
// reference every other section is checked against.
const char* const kCodes[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};
// The one key the ZH-CN section leaves out: the structure test expects every other English key
// there, and the gap test expects ZH-CN to answer it from FR-FR, the next section.
const char* const kGapKey = "INSTALL_SERVICE_BUSY_USING_MSG";

// The embedded text as the lookup receives it, decoded to a wxString, as opposed to
// kQzclLanguageData's raw bytes.
wxString embedded() { return getResource("language.txt"); }

// Gives the UTF-8 bytes as a std::string so EXPECT_EQ compares against UTF-8 literals; taking
// length() keeps the whole buffer rather than stopping at a zero byte.
std::string utf8(const wxString& s)
{
    const wxScopedCharBuffer b = s.utf8_str();
    return std::string(b.data(), b.length());
}

// Counts non-overlapping matches by resuming after each one; e.g. "%s and %s" with needle "%s"
// gives 2. Callers pass only non-empty needles.
size_t countOf(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// One section of the raw text: its code line and its key lines in file order, values still holding
// their escapes.
struct Section {
    std::string code;
    std::vector<std::pair<std::string, std::string>> entries; // key, raw value
};

// Splits the raw text into sections and key lines, failing the test on any
// line that is neither.
std::vector<Section> parseSections(const std::string& text)
{
    std::vector<Section> sections;
    // True at the start and after each empty line, when the next non-empty line must be a section
    // code rather than a key line.
    bool atSectionStart = true;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Every line, the last one included, must end in a line feed; a missing one fails the test
        // and drops the rest of the text.
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end with a line feed";
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // An empty line closes a section; one at the very start or a second in a row finds
        // atSectionStart already true and fails.
        if (line.empty()) {
            EXPECT_FALSE(atSectionStart) << "empty line where a section code belongs";
            atSectionStart = true;
            continue;
        }
        if (atSectionStart) {
            sections.push_back(Section{line, {}});
            atSectionStart = false;
            continue;
        }
        // The key is the longest run of upper-case letters, digits and underscores, then at least
        // one tab, any spaces, then "=". E.g. "SPACED\t\t  = x=y " gives key SPACED, tabs 2, and
        // value " x=y " with its spaces kept.
        size_t k = 0;
        while (k < line.size() && (std::isupper(static_cast<unsigned char>(line[k])) ||
                                   std::isdigit(static_cast<unsigned char>(line[k])) || line[k] == '_'))
            ++k;
        size_t p = k;
        while (p < line.size() && line[p] == '\t')
            ++p;
        const size_t tabs = p - k;
        while (p < line.size() && line[p] == ' ')
            ++p;
        // Rejects a line with no key, no tab after the key (spaces alone are not enough), or no
        // "=" after the blanks.
        if (k == 0 || tabs == 0 || p >= line.size() || line[p] != '=') {
            ADD_FAILURE() << "malformed key line: " << line;
            continue;
        }
        // back() always exists here: atSectionStart starts true, so the first non-empty line
        // always opens a section.
        sections.back().entries.emplace_back(line.substr(0, k), line.substr(p + 1));
    }
    // A trailing empty line leaves atSectionStart true, and so does empty text, so both fail here.
    EXPECT_FALSE(atSectionStart) << "text ends with an empty line";
    return sections;
}

// Three sections covering the format: escaped line breaks, a key that is a prefix of another, an
// empty value, a literal backslash-t, extra tabs and spaces before "=", and keys only later
// sections carry.
const char* const kSample =
    "EN-US\n"
    "BREAKS\t\t=First\\nSecond\\n\n"
    "AUTO_USE_OFF_FOR_HUB\t=hub\n"
    "AUTO_USE_OFF\t=all\n"
    "EMPTY\t=\n"
    "TABBED\t=a\\tb\n"
    "SPACED\t\t  = x=y \n"
    "\n"
    "FR-FR\n"
    "BREAKS\t=Premier\n"
    "LATER\t=plus tard\n"
    "\n"
    "DE-DE\n"
    "BREAKS\t=Erste\n"
    "LATER\t=später\n";

// One lookup of a key in a text for a code, with the UTF-8 answer expected.
struct LookupCase {
    const char* text;
    const char* code;
    const char* key;
    const char* expected;
};

} // namespace

TEST(LanguageText, LookupFollowsTheTextFormat)
{
    // Only backslash-n is decoded (backslash-t stays as written), spaces after "=" are kept, an
    // empty code answers from the first section, unknown or lower-case codes give the key back,
    // and a line without a final line feed or without "=" gives the key back.
    const LookupCase cases[] = {
        {kSample, "EN-US", "BREAKS", "First\nSecond\n"},
        {kSample, "", "BREAKS", "First\nSecond\n"},
        {kSample, "FR-FR", "BREAKS", "Premier"},
        {kSample, "DE-DE", "BREAKS", "Erste"},
        // A gap is filled by the next later section, never an earlier one.
        {kSample, "EN-US", "LATER", "plus tard"},
        {kSample, "DE-DE", "EMPTY", "EMPTY"},
        // The tab after the key keeps a prefix from matching a longer key.
        {kSample, "EN-US", "AUTO_USE_OFF", "all"},
        {kSample, "EN-US", "AUTO_USE_OFF_FOR", "AUTO_USE_OFF_FOR"},
        {kSample, "EN-US", "EMPTY", ""},
        {kSample, "EN-US", "TABBED", "a\\tb"},
        {kSample, "EN-US", "SPACED", " x=y "},
        {kSample, "EN-US", "MISSING", "MISSING"},
        {kSample, "fr-fr", "BREAKS", "BREAKS"},
        {kSample, "XX-YY", "BREAKS", "BREAKS"},
        // The code is found anywhere in the text, not only at a line start.
        {kSample, "R-FR", "BREAKS", "Premier"},
        {"EN-US\nLAST\t=no line feed", "EN-US", "LAST", "LAST"},
        {"EN-US\nNOEQUALS\tvalue\n", "EN-US", "NOEQUALS", "NOEQUALS"},
        {"", "", "KEY", "KEY"},
    };
    for (const LookupCase& c : cases) {
        // The cases run in one loop, so each failure is labelled with its code and key.
        SCOPED_TRACE(std::string(c.code) + " / " + c.key);
        EXPECT_EQ(utf8(lookupLanguageString(wxString::FromUTF8(c.text), wxString::FromUTF8(c.code),
                                            wxString::FromUTF8(c.key))),
                  c.expected);
    }
}

TEST(LanguageText, EmbeddedEnglishTexts)
{
    // Exact English values; two of them check that escaped line breaks come out as real ones.
    const std::pair<const char*, const char*> cases[] = {
        {"GET_SSL_PASSWORD", "Enter the SSL certificate password:"},
        {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
        {"INSTALL_SERVICE_BUSY_USING_MSG",
         "You must stop using all USB devices before installing the client as a service"},
        {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%s)"},
        {"PLEASE_WAIT_SEARCHING_HUBS", "(Please wait, searching for hubs...)"},
        {"ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
        {"NOT_AUTHORIZED", "You are not authorized to access this device."},
        {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
         "Note, you are auto-using hub '%s' but you are not authorized to use attached device '%s'"},
        {"AUTO_USE_OFF_FOR_DEVICE_PORT", "(Auto-Use now off for this device/port)"},
        {"AUTO_USE_OFF_FOR_DEVICE", "(Auto-Use now off for this device)"},
        {"AUTO_USE_OFF_FOR_PORT", "(Auto-Use now off for this port)"},
        {"AUTO_USE_OFF_FOR_HUB", "(Auto-Use now off for this hub)"},
        {"AUTO_USE_OFF", "(Auto-Use all is now off)"},
    };
    const wxString text = embedded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(utf8(lookupLanguageString(text, "EN-US", c.first)), c.second);
        // The empty code must match EN-US, the first section of the embedded text.
        EXPECT_EQ(utf8(lookupLanguageString(text, "", c.first)), c.second);
    }
}

TEST(LanguageText, EmbeddedGapsAndUnknownCodes)
{
    const wxString text = embedded();
    // ZH-CN lacks kGapKey, so this French answer must be a translation, neither the key nor the
    // English text, and ZH-CN must give the same one.
    const wxString french = lookupLanguageString(text, "FR-FR", kGapKey);
    EXPECT_NE(french, kGapKey);
    EXPECT_NE(french, lookupLanguageString(text, "EN-US", kGapKey));
    EXPECT_EQ(lookupLanguageString(text, "ZH-CN", kGapKey), french);

    // Codes match case-sensitively, unknown codes and keys give the key back, a key that is only a
    // prefix of others ("AUTO_USE") matches nothing, and the empty key comes back empty.
    const std::pair<const char*, const char*> unknown[] = {
        {"ZH-CN", "NO_SUCH_KEY"}, {"zh-cn", "GET_SSL_PASSWORD"}, {"en-us", "AUTO_USE_OFF"},
        {"PT-BR", "NOT_AUTHORIZED"}, {"EN-US", "AUTO_USE"}, {"EN-US", ""},
    };
    for (const auto& c : unknown) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_EQ(utf8(lookupLanguageString(text, c.first, c.second)), c.second);
    }
}

TEST(LanguageText, CurrentCodeDrivesTheLookup)
{
    // Saves the process-wide current code and sets it back on scope exit, so the codes set below
    // do not leak into later tests.
    struct Restore {
        wxString saved = currentLanguageCode();
        ~Restore() { setCurrentLanguageCode(saved); }
    } restore;
    const wxString text = embedded();
    // Includes the empty code and a lower-case code no section has; even then the one-argument
    // lookup must agree with the explicit one.
    for (const char* code : {"", "EN-US", "ZH-CN", "DE-DE", "ES-AR", "es-ar"}) {
        SCOPED_TRACE(code);
        setCurrentLanguageCode(code);
        EXPECT_EQ(currentLanguageCode(), code);
        for (const char* key : {"QUIT_WHILE_USING_MSG", kGapKey, "AUTO_USE_OFF"})
            EXPECT_EQ(lookupLanguageString(key), lookupLanguageString(text, code, key));
    }

    // Readers on several threads share the strings without a lock.
    setCurrentLanguageCode("RU-RU");
    // Computed once before the readers start, with the explicit code, so each reader compares
    // against a fixed value.
    const wxString expected = lookupLanguageString(text, "RU-RU", "ERROR_USING_DEVICE");
    // Atomic because all four readers may count at once.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (lookupLanguageString("ERROR_USING_DEVICE") != expected)
                    ++mismatches;
        });
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(LanguageText, ChoiceOfCode)
{
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"fr-fr", "EN-US"}, "FR-FR"},
        {{"De-De", "ZH-CN"}, "DE-DE"},
        {{"", "ZH-CN"}, "ZH-CN"},
        {{"", "ru-ru"}, "ru-ru"},
        {{"", ""}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseLanguageCode(c.first.first, c.first.second), c.second)
            << c.first.first << " / " << c.first.second;
}

TEST(LanguageText, ResourcesByExactName)
{
    // The resource must come back byte for byte after decoding to wxString and encoding again, so
    // nothing is lost or normalised.
    const std::string raw(reinterpret_cast<const char*>(kQzclLanguageData), kQzclLanguageSize);
    EXPECT_EQ(utf8(getResource("language.txt")), raw);
    // Only the exact name matches: other case, a trailing space, no extension, the empty name and
    // other resource names all give an empty string.
    for (const char* name : {"Language.txt", "LANGUAGE.TXT", "language.txt ", "language", "", "usb.png",
                             "UserInterface.xrc"}) {
        EXPECT_TRUE(getResource(name).empty()) << name;
    }
}

TEST(LanguageText, EmbeddedTextStructure)
{
    const std::string raw(reinterpret_cast<const char*>(kQzclLanguageData), kQzclLanguageSize);
    ASSERT_FALSE(raw.empty());
    // No carriage returns, a final line feed, and never two empty lines in a row, which
    // parseSections would flag less plainly.
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    EXPECT_EQ(raw.back(), '\n');
    EXPECT_EQ(raw.find("\n\n\n"), std::string::npos);
    // Strict decoding: an invalid byte sequence gives an empty string.
    EXPECT_FALSE(wxString::FromUTF8(raw.data(), raw.size()).empty());
    // Each code must occur once anywhere in the text, since the lookup finds a code anywhere, not
    // only at a line start (the "R-FR" sample case).
    for (const char* code : kCodes)
        EXPECT_EQ(countOf(raw, code), 1u) << code;

    const std::vector<Section> sections = parseSections(raw);
    // ASSERT because kCodes[s] below is indexed by section.
    ASSERT_EQ(sections.size(), std::size(kCodes));
    const Section& english = sections.front();
    const wxString text = embedded();
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section& section = sections[s];
        SCOPED_TRACE(section.code);
        EXPECT_EQ(section.code, kCodes[s]);

        // Each section must list English's keys in the same order, ZH-CN without kGapKey; English
        // values serve only to compare placeholders and line breaks.
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& entry : english.entries)
            if (section.code != "ZH-CN" || entry.first != kGapKey)
                expected.push_back(entry);
        ASSERT_EQ(section.entries.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::string& key = section.entries[i].first;
            const std::string& value = section.entries[i].second;
            SCOPED_TRACE(key);
            EXPECT_EQ(key, expected[i].first);
            // ASSERT because front() and back() below need a character.
            ASSERT_FALSE(value.empty());
            EXPECT_NE(value.front(), ' ');
            EXPECT_NE(value.back(), ' ');
            // Values are format strings: the placeholders must match and no
            // other conversion may slip in.
            EXPECT_EQ(countOf(value, "%s"), countOf(expected[i].second, "%s"));
            // Every "%" must begin a "%s": e.g. "%d" or "50%" would make the "%" count exceed the
            // "%s" count.
            EXPECT_EQ(countOf(value, "%"), countOf(value, "%s"));
            EXPECT_EQ(countOf(value, "\\n"), countOf(expected[i].second, "\\n"));

            // Each line is the one the lookup answers with for its section.
            std::string decoded = value;
            // Decodes escapes the way the lookup does: "a\\nb" becomes "a", line feed, "b";
            // resuming at p + 1 steps past the one-character replacement.
            for (size_t p = decoded.find("\\n"); p != std::string::npos; p = decoded.find("\\n", p + 1))
                decoded.replace(p, 2, "\n");
            // Asking with the section's own code must give exactly this line, so no earlier match
            // of the code or key can answer in its place.
            EXPECT_EQ(utf8(lookupLanguageString(text, section.code, wxString::FromUTF8(key.c_str()))), decoded);
        }
    }
}
