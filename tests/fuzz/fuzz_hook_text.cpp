// A server's serial number lands in hook settings that a user's device
// command makes; input: the command text, a NUL, then the serial.
#include "devices/DeviceCommandText.h"

#include <wx/debug.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
void abortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "assertion at %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

// Shell metacharacters, blanks and quoting characters in any shell context,
// listed apart from the client's own rule.
bool shellSpecial(wxUniChar c)
{
    const auto code = c.GetValue();
    if (code <= 0x20 || code >= 0x7f)
        return true;
    return wxString("|&;<>()$`\\\"'*?[]#~=%!{}^,/+@").Find(c) != wxNOT_FOUND;
}

wxString keyOf(const wxString& setting)
{
    const size_t equals = setting.find('=');
    return equals == wxString::npos ? setting : setting.substr(0, equals);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxSetAssertHandler(abortOnAssert);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t nul = bytes.find('\0');
    const wxString command = wxString::FromUTF8(bytes.substr(0, nul));
    const wxString serial = nul == std::string::npos ? wxString() : wxString::FromUTF8(bytes.substr(nul + 1));

    DeviceCommandText::classify(command);
    DeviceCommandText::fillServerText(command, 0xffff, 0);
    wxString setting;
    if (DeviceCommandText::fillHookSetting(command, 0x0a5c, 0x21e8, 4294967295u, serial, setting)) {
        // The serial adds no group to the key and does not move its end.
        if (keyOf(setting).Freq('/') != keyOf(command).Freq('/'))
            std::abort();
        if ((setting.find('=') == wxString::npos) != (command.find('=') == wxString::npos))
            std::abort();
        // A serial that reaches the command holds nothing a shell acts on.
        // Whether it reaches it shows with a marker in its place.
        const wxString marker = "Qz0Marker0zQ";
        wxString marked;
        const bool substituted = command.find(marker) == wxString::npos &&
                                 DeviceCommandText::fillHookSetting(command, 0x0a5c, 0x21e8, 4294967295u, marker, marked) &&
                                 marked.find('=') != wxString::npos &&
                                 marked.find(marker, marked.find('=')) != wxString::npos;
        if (substituted) {
            for (wxUniChar c : serial) {
                if (shellSpecial(c))
                    std::abort();
            }
        }
    }
    return 0;
}
