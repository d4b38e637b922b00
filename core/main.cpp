/*
 * Installs the assert handler, seeds rand from the clock and sets up the platform paths before
 * wxEntry runs the console application, then returns exitStatus.
 */
#include "core/ConsoleApplication.h"
#include "core/PlatformPaths.h"

#include <wx/app.h>

#include <cstdlib>
#include <ctime>

wxIMPLEMENT_APP_NO_MAIN(ConsoleApplication);

namespace {
void reportAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    LocalApplication::assertHandler(file, line, func, cond, msg);
}
}  // namespace

int main(int argc, char** argv)
{
    wxSetAssertHandler(reportAssert);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    initPlatformPaths();
    wxEntry(argc, argv);
    return exitStatus;
}
