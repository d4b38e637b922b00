#pragma once

#include "core/CustomLog.h"

#include <wx/file.h>

#include <memory>

// Appends one line per record to a file, flushed and synced after each line.
class FileCustomLog : public CustomLog {
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    void reopenLog() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void open();
    void writeStartLine();

    wxString path_;
    std::unique_ptr<wxFile> file_;
    wxString eol_;
};
