#include "devices/HookQueue.h"

#include <wx/log.h>

#include <signal.h>

#include <system_error>
#include <utility>

HookQueue::HookQueue(Execute execute)
    : execute_(execute ? std::move(execute) : Execute(&ClientHooks::executeClientHook))
{
}

HookQueue::~HookQueue()
{
    stop();
}

bool HookQueue::add(uint16_t connectionId, uint32_t address, const wxString& key, const wxString& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    if (!thread_.joinable()) {
        try {
            thread_ = JoinableThread(&HookQueue::run, this);
        } catch (const std::system_error& e) {
            wxLogError("No thread for hook commands (%s), %s not run", e.what(), key);
            return false;
        }
    }
    const HookBacklog::Added added =
        backlog_.add(HookBacklog::Entry{connectionId, address, std::string(key.utf8_str()),
                                        std::string(command.utf8_str())});
    if (added.dropped && added.firstDrop)
        wxLogError("Connection %u: too many hook commands wait, %s \"%s\" not run (and any more until they have run)",
                   static_cast<unsigned>(added.dropped->connectionId), wxString::FromUTF8(added.dropped->key),
                   wxString::FromUTF8(added.dropped->command));
    if (added.queued)
        wake_.notify_one();
    return added.queued;
}

void HookQueue::connectionEnded(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    backlog_.connectionEnded(connectionId);
}

void HookQueue::stop()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        backlog_.clear();
        wake_.notify_all();
        const auto ended = [this] { return !running_; };
        if (!finished_.wait_for(lock, kStopGrace, ended)) {
            wxLogError("Hook %s still runs at shut-down after %d s, ending it",
                       wxString::FromUTF8(runningKey_), static_cast<int>(kStopGrace.count()));
            signalRunning(SIGTERM);
            if (!finished_.wait_for(lock, kTermGrace, ended))
                signalRunning(SIGKILL);
        }
    }
    if (thread_.joinable())
        thread_.join();
}

size_t HookQueue::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.size() + (running_ ? 1 : 0);
}

void HookQueue::signalRunning(int signal)
{
    if (runningGroup_ > 0)
        kill(-runningGroup_, signal);
}

void HookQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || backlog_.size() != 0; });
        if (stopping_)
            return;
        HookBacklog::Entry entry = std::move(*backlog_.next());
        running_ = true;
        runningKey_ = entry.key;
        lock.unlock();
        execute_(wxString::FromUTF8(entry.key), wxString::FromUTF8(entry.command), [this](pid_t group) {
            std::lock_guard<std::mutex> tracked(mutex_);
            runningGroup_ = group;
        });
        lock.lock();
        running_ = false;
        runningGroup_ = 0;
        finished_.notify_all();
    }
}
