#pragma once

#include "core/CustomLog.h"

// Every record goes to the system log at LOG_ALERT (on Android, to stdout).
class PosixEventLog : public CustomLog {
public:
    void reopenLog() override {}

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
