#pragma once

#include "core/CustomLog.h"
#include "core/LogItem.h"

#include <cstddef>
#include <deque>

// Keeps the most recent records in memory; the oldest go first once the
// ring is full, so a long run cannot grow without bound.
class MemoryCustomLog : public CustomLog {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;

    explicit MemoryCustomLog(std::size_t capacity = kDefaultCapacity);

    void reopenLog() override;

    std::size_t size();
    std::deque<LogItem> snapshot();

protected:
    void writeRecord(wxLogLevel level, const wxString& line, const wxLogRecordInfo& info) override;

private:
    std::size_t capacity_;
    std::deque<LogItem> items_;
};
