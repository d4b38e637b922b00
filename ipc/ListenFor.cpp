#include "ipc/ListenFor.h"

void ListenFor::complete()
{
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
}

void ListenFor::completeWith(const wxString& text)
{
    std::lock_guard<std::mutex> lock(mutex);
    resultText = text.Clone();
    hasText = true;
    done = true;
    condition.notify_all();
}
