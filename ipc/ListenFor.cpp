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
    // The first result stands: the request may be reading it already.
    if (done)
        return;
    resultText = text.Clone();
    hasText = true;
    done = true;
    condition.notify_all();
}
