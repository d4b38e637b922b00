/*
 * Writes each record's text, converted to the C library's multibyte encoding, to syslog at
 * LOG_ALERT, or on Android to stdout behind a local timestamp; the level and record info are
 * ignored.
 */
#include "core/PosixEventLog.h"

#include "core/PlatformPaths.h"

#include <syslog.h>

#include <cstdio>
#include <ctime>

void PosixEventLog::writeRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&)
{
    wxCharBuffer text = msg.mb_str(wxConvLibc);
    // A failed conversion leaves a null buffer, which is logged as empty text.
    const char* chars = text.data() ? text.data() : "";
    if (!platformPaths.isAndroid) {
        syslog(LOG_ALERT, "%s", chars);
        return;
    }
    char when[1000];
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // strftime returns 0 when nothing was written; the time prefix is then empty.
    if (std::strftime(when, sizeof when, "%c", &local) == 0)
        when[0] = '\0';
    std::printf("%s: %s\n", when, chars);
}
