/*
 * Puts HookBacklog and RunningHooks behind one mutex. add queues a command from any thread and
 * starts the worker thread on first use; run takes the next command and executes it, with
 * RunningHooks releasing the lock meanwhile. stop refuses new work, clears the backlog, waits for
 * or ends the running command and joins the thread. stopAt_ is set once, by the first beginStop,
 * so repeated stops share one deadline.
 */
#include "devices/HookQueue.h"

#include "core/ConnectionEvent.h"

#include <wx/log.h>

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

wxString HookQueue::turnOf(const ConnectionEvent& connection)
{
    // A listed hub takes its turn by host and port; any other server by host alone, whatever port
    // it comes from.
    if (connection.manualHub)
        return wxString::Format("hub %s:%d", wxString(connection.host), static_cast<int>(connection.port));
    return "server at " + wxString(connection.host);
}

bool HookQueue::add(const Asker& asker, const wxString& server, uint16_t connectionId, uint32_t address,
                    const wxString& key, const wxString& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    // The thread starts under the lock, so two first adds cannot start two threads; if starting
    // fails, the next add tries again.
    if (!thread_.joinable()) {
        try {
            thread_ = JoinableThread(&HookQueue::run, this);
        } catch (const std::system_error& e) {
            wxLogError("No thread for hook commands (%s), %s not run", e.what(), key);
            return false;
        }
    }
    const HookBacklog::Added added =
        backlog_.add(HookBacklog::Entry{asker, std::string(server.utf8_str()), connectionId, address,
                                        std::string(key.utf8_str()), std::string(command.utf8_str())});
    // The dropped command may belong to a larger share pushed out for this one, in which case this
    // add still returns true.
    if (added.dropped && added.firstDrop)
        wxLogError("%s: too many hook commands wait for requests of %s, %s \"%s\" not run (and any more until they "
                   "have run)",
                   wxString::FromUTF8(added.dropped->server), added.dropped->asker.describe(),
                   wxString::FromUTF8(added.dropped->key), wxString::FromUTF8(added.dropped->command));
    if (added.queued)
        wake_.notify_one();
    return added.queued;
}

void HookQueue::beginStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    stopping_ = true;
    stopAt_ = std::chrono::steady_clock::now();
    backlog_.clear();
    wake_.notify_all();
}

void HookQueue::stop()
{
    beginStop();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A unique_lock is needed because endAll waits on a condition variable with it, releasing
        // the mutex between waits.
        running_.endAll(lock, stopAt_);
    }
    // run sees stopping_ once notify_all wakes it and the command in progress ends, so the join
    // does not hang on an idle thread.
    if (thread_.joinable())
        thread_.join();
}

size_t HookQueue::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.size() + running_.count();
}

void HookQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate guards against spurious wakeups; stopping is checked first, so the backlog
        // cleared by beginStop is never read.
        wake_.wait(lock, [this] { return stopping_ || backlog_.size() != 0; });
        if (stopping_)
            return;
        // The backlog is non-empty under the lock, so next always yields an entry.
        HookBacklog::Entry entry = std::move(*backlog_.next());
        running_.run(lock, execute_, entry.key, entry.command);
    }
}
