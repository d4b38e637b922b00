#include "devices/RunningHooks.h"

#include "core/ChildProcess.h"

#include <wx/log.h>
#include <wx/string.h>

#include <signal.h>

uint64_t RunningHooks::started(const std::string& key)
{
    const uint64_t command = ++next_;
    running_[command].key = key;
    return command;
}

void RunningHooks::tracked(uint64_t command, pid_t group)
{
    const auto it = running_.find(command);
    if (it != running_.end())
        it->second.group = group;
}

void RunningHooks::ended(uint64_t command)
{
    running_.erase(command);
    finished_.notify_all();
}

void RunningHooks::endAll(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point stopAt)
{
    const auto none = [this] { return running_.empty(); };
    if (finished_.wait_until(lock, stopAt + kStopGrace, none))
        return;
    for (const auto& command : running_)
        wxLogError("Hook %s still runs at shut-down after %d s, ending it", wxString::FromUTF8(command.second.key),
                   static_cast<int>(kStopGrace.count()));
    signalAll(SIGTERM);
    if (!finished_.wait_for(lock, kTermGrace, none))
        signalAll(SIGKILL);
}

void RunningHooks::signalAll(int signal)
{
    for (const auto& command : running_)
        ChildProcess::signalGroup(command.second.group, signal);
}
