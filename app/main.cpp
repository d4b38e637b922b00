#include "app/ConsoleApplication.h"
#include "core/PlatformPaths.h"
#include "core/Utf8Text.h"

#include <wx/app.h>

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(ConsoleApplication);

namespace {
void reportAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    LocalApplication::assertHandler(file, line, func, cond, msg);
}

// Texts travel as UTF-8 whatever the environment's locale says: the C
// library's conversions (system texts, hook commands) are made UTF-8, and the
// arguments are read as UTF-8 rather than in the locale's character set
// (which a "C" locale would take for Latin-1).
void useUtf8(int argc, char** argv, std::vector<std::wstring>& texts, std::vector<wchar_t*>& wide)
{
    if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    for (int i = 0; i < argc; ++i)
        texts.push_back(utf8text::decode(argv[i], std::strlen(argv[i])).ToStdWstring());
    for (std::wstring& text : texts)
        wide.push_back(&text[0]);
    wide.push_back(nullptr);
}
}  // namespace

int main(int argc, char** argv)
{
    wxSetAssertHandler(reportAssert);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatformPaths();
    std::vector<std::wstring> texts;
    std::vector<wchar_t*> wide;
    useUtf8(argc, argv, texts, wide);
    wxEntry(argc, wide.data());
    return exitStatus;
}
