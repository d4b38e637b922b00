/*
 * Runs batches of hook commands on worker threads grouped by asker. submit queues a job under the
 * shared mutex and staffs the lane. Each worker takes its lane's jobs in order, runs each command
 * through running_ with the lock, and reports the serial through ended_ with the lock released.
 * beginStop clears what waits and wakes all workers; stop then has running_ end what runs and
 * joins every lane's threads outside the lock.
 */
#include "devices/BeforeHooks.h"

#include "core/EventBus.h"
#include "core/EventIds.h"

#include <wx/log.h>

#include <climits>
#include <system_error>
#include <utility>

namespace {
void postEnded(int serial)
{
    eventbus::postInt(ID_BEFORE_HOOKS_ENDED, serial);
}
}  // namespace

// Null callbacks fall back to posting ID_BEFORE_HOOKS_ENDED and to ClientHooks::executeClientHook,
// which ignores the asker.
BeforeHooks::BeforeHooks(Ended ended, Execute execute)
    : ended_(ended ? std::move(ended) : Ended(&postEnded)),
      execute_(execute ? std::move(execute)
                       : Execute([](const Asker&, const wxString& key, const wxString& command,
                                    const ClientHooks::Track& track) { ClientHooks::executeClientHook(key, command, track); }))
{
}

BeforeHooks::~BeforeHooks()
{
    stop();
}

std::optional<int> BeforeHooks::submit(const Asker& asker, Commands commands)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return std::nullopt;
    Lane& lane = lanes_[asker];
    // The drop is logged once per full spell, because dropTold resets only when a worker empties
    // the lane's queue.
    if (lane.waiting.size() >= kWaitingPerAsker) {
        if (!lane.dropTold)
            wxLogError("Too many requests of %s wait for their hooks; one is not sent (and any more until they have "
                       "run)",
                       asker.describe());
        lane.dropTold = true;
        return std::nullopt;
    }
    if (!staff(asker, lane))
        return std::nullopt;
    // Wraps; only the few runs under way need to differ.
    const int serial = nextSerial_ = nextSerial_ == INT_MAX ? 1 : nextSerial_ + 1;
    lane.waiting.push_back(Job{serial, std::move(commands)});
    wake_.notify_all();
    return serial;
}

bool BeforeHooks::staff(const Asker& asker, Lane& lane)
{
    // A thread is added only when idle workers cannot cover the waiting jobs plus the new one.
    // Idle 1 with waiting 0 adds none; idle 1 with waiting 1 starts one, up to two per lane.
    if (lane.idle > lane.waiting.size() || lane.threads.size() >= kRunningPerAsker)
        return !lane.threads.empty();
    try {
        // The new thread's run() blocks on mutex_, which submit holds, until the job is queued and
        // the lock released, so it finds its lane.
        lane.threads.emplace_back(&BeforeHooks::run, this, asker);
    } catch (const std::system_error& e) {
        wxLogError("No thread for hook commands (%s), the request is not sent", e.what());
    }
    return !lane.threads.empty();
}

void BeforeHooks::beginStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    stopping_ = true;
    // stopAt_ is set only by the first call; the grace for running commands counts from here.
    stopAt_ = std::chrono::steady_clock::now();
    for (auto& lane : lanes_)
        lane.second.waiting.clear();
    wake_.notify_all();
}

void BeforeHooks::stop()
{
    beginStop();
    std::list<JoinableThread> threads;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Threads are moved out under the lock but joined after it is released, because each
        // worker needs mutex_ to see stopping_ and return.
        running_.endAll(lock, stopAt_);
        for (auto& lane : lanes_)
            threads.splice(threads.end(), lane.second.threads);
    }
    for (JoinableThread& thread : threads)
        thread.join();
}

size_t BeforeHooks::pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = busy_;
    for (const auto& lane : lanes_)
        count += lane.second.waiting.size();
    return count;
}

void BeforeHooks::run(Asker asker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // submit made the lane before starting this thread; std::map keeps the reference valid as
    // other askers' lanes are added.
    Lane& lane = lanes_.at(asker);
    for (;;) {
        ++lane.idle;
        // idle is counted while waiting, which is what staff reads to decide whether a job needs a
        // new thread.
        wake_.wait(lock, [&] { return stopping_ || !lane.waiting.empty(); });
        --lane.idle;
        if (stopping_)
            return;
        Job job = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        if (lane.waiting.empty())
            lane.dropTold = false;
        ++busy_;
        // Captures asker by reference; it lives in run's frame for as long as the lambda is used.
        const RunningHooks::Execute inLane = [this, &asker](const wxString& key, const wxString& command,
                                                             const ClientHooks::Track& track) {
            execute_(asker, key, command, track);
        };
        // stopping_ is checked between commands, so after beginStop the rest of a job's commands
        // are skipped.
        for (const auto& c : job.commands) {
            if (stopping_)
                break;
            running_.run(lock, inLane, c.first, c.second);
        }
        --busy_;
        // A job cut short by stopping is not reported; the loop then returns at the next check.
        if (stopping_)
            continue;
        // ended_ runs without the lock, so a callback that submits again does not deadlock on
        // mutex_.
        lock.unlock();
        ended_(job.serial);
        lock.lock();
    }
}
