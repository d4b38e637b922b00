#include "usbip/VhciDevice.h"

#include <sys/socket.h>

void VhciDevice::shutdownStream()
{
    shutdown(fd_.get(), SHUT_RDWR);
}

void VhciDevice::dropPending()
{
    std::lock_guard<std::mutex> lock(pendingMutex);
    pending.clear();
    requeue.clear();
}
