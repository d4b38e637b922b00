/*
 * Tracks, under one mutex, the devices this connection has asked its server for and the devices
 * the server has bound. Each answer is matched against those sets and consumed once, so an
 * unrequested or repeated acknowledgement is rejected.
 */
#include "link/UseLedger.h"

bool UseLedger::askUse(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (asked_.size() >= kMaxDevices)
        return false;
    // insert's second is false for an address already awaiting, so a duplicate request is refused.
    return asked_.insert(address).second;
}

bool UseLedger::askWithPassword(uint32_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_.count(address) != 0)
        return false;
    return asked_.size() < kMaxDevices && asked_.insert(address).second;
}

bool UseLedger::answerBind(uint32_t address, bool bound)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (asked_.erase(address) == 0)
        return false;
    // Past the limit the request still ends, but the device is not recorded, so a later unbind
    // answer for it is dropped.
    if (bound && bound_.size() < kMaxDevices)
        bound_.insert(address);
    return true;
}

bool UseLedger::answerUnbind(uint32_t address, bool released)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_.count(address) == 0)
        return false;
    if (released)
        bound_.erase(address);
    return true;
}

bool UseLedger::firstUnasked()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !unaskedSeen_;
    unaskedSeen_ = true;
    return first;
}
