/*
 * Tracks running commands by id with their key and process group, running each with the caller's
 * mutex released. At shut-down it waits for them, then sends TERM to their groups and, failing
 * that, KILL.
 */
#include "devices/RunningHooks.h"

#include "core/ChildProcess.h"

#include <wx/log.h>
#include <wx/string.h>

#include <signal.h>

void RunningHooks::run(std::unique_lock<std::mutex>& lock, const Execute& execute, const std::string& key,
                       const std::string& command)
{
    const uint64_t id = ++next_;
    running_[id].key = key;
    std::mutex& mutex = *lock.mutex();
    // Unlocked while the command runs; the tracking callback takes the mutex again to store the
    // group, and stores nothing once the entry is gone.
    lock.unlock();
    execute(wxString::FromUTF8(key), wxString::FromUTF8(command), [this, &mutex, id](pid_t group) {
        std::lock_guard<std::mutex> tracked(mutex);
        const auto it = running_.find(id);
        if (it != running_.end())
            it->second.group = group;
    });
    lock.lock();
    running_.erase(id);
    finished_.notify_all();
}

void RunningHooks::endAll(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point stopAt)
{
    const auto none = [this] { return running_.empty(); };
    // Returns as soon as none run; otherwise it waits until kStopGrace past stopAt.
    if (finished_.wait_until(lock, stopAt + kStopGrace, none))
        return;
    for (const auto& command : running_)
        wxLogError("Hook %s still runs at shut-down after %d s, ending it", wxString::FromUTF8(command.second.key),
                   static_cast<int>(kStopGrace.count()));
    signalAll(SIGTERM);
    // KILL follows only if a command still runs kTermGrace after TERM.
    if (!finished_.wait_for(lock, kTermGrace, none))
        signalAll(SIGKILL);
}

void RunningHooks::signalAll(int signal)
{
    for (const auto& command : running_)
        ChildProcess::signalGroup(command.second.group, signal);
}
