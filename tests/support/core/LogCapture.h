#pragma once

#include <wx/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Collects the log records of its lifetime (level and text) instead of
// printing them; the previous target comes back when it goes.
class LogCapture : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        std::string text;
    };

    // Records that other threads logged before the capture began wait in the
    // library's buffer until a flush; they go to the previous target, so a
    // test never sees an earlier test's lines. Likewise the capture keeps
    // what was logged during its life.
    LogCapture()
    {
        wxLog::FlushActive();
        previous_ = wxLog::SetActiveTarget(this);
    }
    ~LogCapture() override
    {
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records()
    {
        // Records of other threads may wait in the library's buffer.
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const Record& r : records())
            out.push_back(r.text);
        return out;
    }
    bool contains(const std::string& text)
    {
        for (const Record& r : records())
            if (r.text == text)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({level, msg.utf8_string()});
    }

private:
    wxLog* previous_ = nullptr;
    std::mutex mutex_;
    std::vector<Record> records_;
};
