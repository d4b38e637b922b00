/*
 * Starts, wakes, joins and empties one device's stream; shutting the socket down both ways
 * unblocks a read waiting on it.
 */
#include "usbip/VhciDevice.h"

#include <sys/socket.h>

void VhciDevice::start()
{
    rxThread_ = JoinableThread(&VhciDevice::receiveLoop, this);
}

void VhciDevice::shutdownStream()
{
    shutdown(fd_.get(), SHUT_RDWR);
}

void VhciDevice::join()
{
    if (rxThread_.joinable())
        rxThread_.join();
}

void VhciDevice::dropPending()
{
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.clear();
    requeue_.clear();
}
