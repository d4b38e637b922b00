#include "ipc/ListenFor.h"

void ListenFor::complete()
{
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    condition.notify_all();
}
