#include "core/MemoryCustomLog.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LogItemEvent.h"

MemoryCustomLog::MemoryCustomLog(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    wxMutexLocker lock(mutex);
    if (items.size() >= capacity)
        items.pop_front();
    LogItem item;
    item.level = level;
    item.text = msg.Clone();
    item.info = info;
    items.push_back(item);

    LogItemEvent added;
    added.level = level;
    added.text = msg.Clone();
    added.info = info;
    eventbus::postPayload(ID_LOG_ITEM_ADDED, added);
}

void MemoryCustomLog::reopenLog()
{
    wxMutexLocker lock(mutex);
    items.clear();
    eventbus::post(ID_LOG_CLEARED);
}

std::size_t MemoryCustomLog::size()
{
    wxMutexLocker lock(mutex);
    return items.size();
}

std::deque<LogItem> MemoryCustomLog::snapshot()
{
    wxMutexLocker lock(mutex);
    return items;
}
