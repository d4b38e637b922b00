#pragma once

#include "core/EventSubscription.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

// Base of the log targets: a lock for the target's own state and the
// clear-log operation that "CLEAR LOG" reaches through the bus. Every record
// reaches a target as one line: texts of others' choosing cannot start
// lines of their own in the log.
class CustomLog : public wxLog, public wxObject {
public:
    CustomLog();
    ~CustomLog() override;

    virtual void reopenLog() = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) final;
    // `line` is the record's text as oneLineLogText makes it.
    virtual void writeRecord(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info) = 0;

    wxMutex mutex_;

private:
    static const std::vector<EventBinding<CustomLog>>& bindings();
    void handleClearLog(wxThreadEvent& event);

    EventSubscription subscription_;
};
