#include "link/UseLedger.h"

bool UseLedger::askUse(uint32_t address, HookAsker asker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (asked_.size() >= kMaxDevices)
        return false;
    return asked_.emplace(address, asker).second;
}

bool UseLedger::askWithPassword(uint32_t address, HookAsker asker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bound_.count(address) != 0)
        return false;
    return asked_.size() < kMaxDevices && asked_.emplace(address, asker).second;
}

void UseLedger::askRelease(uint32_t address, HookAsker asker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto bound = bound_.find(address);
    if (bound != bound_.end())
        bound->second = asker;
}

std::optional<HookAsker> UseLedger::answerBind(uint32_t address, bool bound)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto asked = asked_.find(address);
    if (asked == asked_.end())
        return std::nullopt;
    const HookAsker asker = asked->second;
    asked_.erase(asked);
    if (bound && bound_.size() < kMaxDevices)
        bound_[address] = asker;
    return asker;
}

std::optional<HookAsker> UseLedger::answerUnbind(uint32_t address, bool released)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto bound = bound_.find(address);
    if (bound == bound_.end())
        return std::nullopt;
    const HookAsker asker = bound->second;
    if (released)
        bound_.erase(bound);
    return asker;
}

bool UseLedger::firstUnasked()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool first = !unaskedSeen_;
    unaskedSeen_ = true;
    return first;
}
