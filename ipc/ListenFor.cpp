#include "ipc/ListenFor.h"

void ListenFor::complete()
{
    wxMutexLocker lock(mutex);
    done = true;
    condition.Broadcast();
}
