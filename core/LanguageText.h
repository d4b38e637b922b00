#pragma once

#include <wx/string.h>

// Resources compiled into the program, by exact file name; "" for a name no
// resource has. Only "language.txt" exists.
wxString getResource(const wxString& name);

// Text of a language key in the current language: a key missing from that
// section is taken from the next later section that has it; the key itself
// when none has it. Lock-free, callable from any thread.
wxString lookupLanguageString(const wxString& key);

// The same lookup over any language text and code, without global state.
wxString lookupLanguageString(const wxString& text, const wxString& code, const wxString& key);

// The code start-up picks: the command-line value upper-cased when given,
// else the configured value as it stands.
wxString chooseLanguageCode(const wxString& optionValue, const wxString& configuredValue);

// Called once by start-up, on the main thread, before any other thread runs.
void setCurrentLanguageCode(const wxString& code);
wxString currentLanguageCode();
