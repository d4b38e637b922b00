#pragma once

#include "core/CustomLog.h"

// Every record goes to the system log at LOG_ALERT (on Android, to stdout).
class PosixEventLog : public CustomLog {
public:
    void reopenLog() override {}

protected:
    void writeRecord(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info) override;
};
