/*
 * Keeps a bounded deque of log records behind one mutex, and announces each added record and each
 * clear on the event bus. snapshot returns a copy of the whole deque, so callers can read it
 * without holding the lock.
 */
#include "core/MemoryCustomLog.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LogItemEvent.h"

// A capacity of 0 becomes 1, so the pop-before-push in writeRecord always leaves room; with 0
// passed, only the latest record is kept.
MemoryCustomLog::MemoryCustomLog(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void MemoryCustomLog::writeRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxMutexLocker lock(mutex_);
    // At capacity the oldest record goes first: with capacity 3 and three records held, a fourth
    // write leaves the newest three.
    if (items_.size() >= capacity_)
        items_.pop_front();
    LogItem item;
    item.level = level;
    item.text = msg.Clone();
    item.info = info;
    items_.push_back(item);

    // The bus event gets its own clone of the text, separate from the stored item, and is posted
    // while the lock is still held.
    LogItemEvent added;
    added.level = level;
    added.text = msg.Clone();
    added.info = info;
    eventbus::postPayload(ID_LOG_ITEM_ADDED, added);
}

void MemoryCustomLog::reopenLog()
{
    wxMutexLocker lock(mutex_);
    items_.clear();
    eventbus::post(ID_LOG_CLEARED);
}

std::size_t MemoryCustomLog::size()
{
    wxMutexLocker lock(mutex_);
    return items_.size();
}

std::deque<LogItem> MemoryCustomLog::snapshot()
{
    wxMutexLocker lock(mutex_);
    return items_;
}
