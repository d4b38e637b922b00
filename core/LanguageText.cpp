#include "core/LanguageText.h"

#include <cstddef>

extern const unsigned char kQzclLanguageData[];
extern const std::size_t kQzclLanguageSize;

namespace {

const wxString& embeddedLanguageText()
{
    // Never changed once filled; reached through this function so that a
    // caller from another static initialiser still finds it filled.
    static const wxString text =
        wxString::FromUTF8(reinterpret_cast<const char*>(kQzclLanguageData), kQzclLanguageSize);
    return text;
}

// Fills the text before main, so no lookup pays for the decoding.
[[maybe_unused]] const wxString& languageText = embeddedLanguageText();

// Written once by start-up before any other thread exists; thread creation
// orders that write before every later read, so the readers need no lock.
wxString languageCode;

} // namespace

wxString getResource(const wxString& name)
{
    if (name == wxS("language.txt"))
        return embeddedLanguageText();
    return wxString();
}

wxString lookupLanguageString(const wxString& text, const wxString& code, const wxString& key)
{
    const size_t section = text.find(code);
    if (section == wxString::npos)
        return key;
    // The tab after the key keeps it from matching a longer key; the search
    // runs on past the section so that a later section fills a gap.
    const size_t line = text.find(wxS("\n") + key + wxS("\t"), section);
    if (line == wxString::npos)
        return key;
    const size_t equals = text.find(wxS('='), line);
    if (equals == wxString::npos)
        return key;
    const size_t end = text.find(wxS('\n'), equals);
    if (end == wxString::npos)
        return key;
    wxString value = text.substr(equals + 1, end - equals - 1);
    value.Replace(wxS("\\n"), wxS("\n"));
    return value;
}

wxString lookupLanguageString(const wxString& key)
{
    return lookupLanguageString(embeddedLanguageText(), languageCode, key);
}

wxString chooseLanguageCode(const wxString& optionValue, const wxString& configuredValue)
{
    if (!optionValue.empty())
        return optionValue.Upper();
    return configuredValue;
}

void setCurrentLanguageCode(const wxString& code)
{
    languageCode = code;
}

wxString currentLanguageCode()
{
    return languageCode;
}
