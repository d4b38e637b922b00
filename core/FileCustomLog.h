#pragma once

#include "core/CustomLog.h"

#include <wx/file.h>

#include <memory>

// Appends one line per record to a file, flushed and synced after each line.
class FileCustomLog : public CustomLog {
public:
    // Opens the file; a failure is kept for openFailure(), the records then
    // go to standard error.
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    // "CLEAR LOG": a failed open asks for a message box.
    void reopenLog() override;
    // The text that tells why the last open failed; empty while the file is
    // open. Main thread, as the opens.
    const wxString& openFailure() const { return openFailure_; }

protected:
    void writeRecord(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info) override;

private:
    // False when the file could not be opened (openFailure_ says why).
    bool open();
    void writeStartLine();

    wxString path_;
    std::unique_ptr<wxFile> file_;
    wxString eol_;
    wxString openFailure_;
};
