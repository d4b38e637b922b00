#include "devices/BeforeHooks.h"

#include "core/EventBus.h"
#include "core/EventIds.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

namespace {
void postEnded(int serial)
{
    eventbus::postInt(ID_BEFORE_HOOKS_ENDED, serial);
}
}  // namespace

BeforeHooks::BeforeHooks(Ended ended, Execute execute)
    : ended_(ended ? std::move(ended) : Ended(&postEnded)),
      execute_(execute ? std::move(execute) : Execute(&ClientHooks::executeClientHook))
{
}

BeforeHooks::~BeforeHooks()
{
    stop();
}

BeforeHooks::Outcome BeforeHooks::submit(Request request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return Outcome::Dropped;
    const AskedDevice device = askedDevice(request);
    const auto under = latest_.find(device);
    if (under != latest_.end()) {
        if (under->second.moment == request.moment)
            return Outcome::Joined;
        // The asker's later request wins; the earlier one's hooks may still be running.
        dropWaiting(request.asker, under->second.serial);
        latest_.erase(under);
    }
    if (request.commands.empty())
        return Outcome::SendNow;
    const HookAsker asker = request.asker;
    Lane& lane = lanes_[asker];
    if (lane.waiting.size() >= kWaitingPerAsker) {
        if (!lane.dropTold)
            wxLogError("Too many requests wait for their hooks%s; a request for device %u on connection %u is not "
                       "sent (and any more until they have run)",
                       asker == HookAsker::OtherUser ? " for other users" : "", request.address,
                       static_cast<unsigned>(request.connectionId));
        lane.dropTold = true;
        return Outcome::Dropped;
    }
    if (!staff(asker, lane))
        return Outcome::Dropped;
    // Wraps; only the few requests under way need to differ.
    const int serial = nextSerial_ = nextSerial_ == INT_MAX ? 1 : nextSerial_ + 1;
    latest_[device] = Latest{serial, request.moment};
    lane.waiting.push_back(Job{serial, std::move(request)});
    wake_.notify_all();
    return Outcome::Queued;
}

BeforeHooks::AskedDevice BeforeHooks::askedDevice(const Request& request)
{
    return AskedDevice{Device{request.connectionId, request.address}, request.asker};
}

bool BeforeHooks::staff(HookAsker asker, Lane& lane)
{
    if (lane.idle > lane.waiting.size() || lane.threads.size() >= kRunningPerAsker)
        return !lane.threads.empty();
    try {
        lane.threads.emplace_back(&BeforeHooks::run, this, asker);
    } catch (const std::system_error& e) {
        wxLogError("No thread for hook commands (%s), the request is not sent", e.what());
    }
    return !lane.threads.empty();
}

void BeforeHooks::dropWaiting(HookAsker asker, int serial)
{
    std::deque<Job>& waiting = lanes_[asker].waiting;
    waiting.erase(
        std::remove_if(waiting.begin(), waiting.end(), [&](const Job& job) { return job.serial == serial; }),
        waiting.end());
}

std::optional<BeforeHooks::Request> BeforeHooks::take(int serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto ended = endedRequests_.find(serial);
    if (ended == endedRequests_.end())
        return std::nullopt;
    Request request = std::move(ended->second);
    endedRequests_.erase(ended);
    const auto latest = latest_.find(askedDevice(request));
    if (latest == latest_.end() || latest->second.serial != serial)
        return std::nullopt;
    latest_.erase(latest);
    return request;
}

void BeforeHooks::beginStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return;
    stopping_ = true;
    stopAt_ = std::chrono::steady_clock::now();
    for (auto& lane : lanes_)
        lane.second.waiting.clear();
    latest_.clear();
    endedRequests_.clear();
    wake_.notify_all();
}

void BeforeHooks::stop()
{
    beginStop();
    std::list<JoinableThread> threads;
    {
        std::unique_lock<std::mutex> lock(mutex_);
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

void BeforeHooks::run(HookAsker asker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    Lane& lane = lanes_[asker];
    for (;;) {
        ++lane.idle;
        wake_.wait(lock, [&] { return stopping_ || !lane.waiting.empty(); });
        --lane.idle;
        if (stopping_)
            return;
        Job job = std::move(lane.waiting.front());
        lane.waiting.pop_front();
        if (lane.waiting.empty())
            lane.dropTold = false;
        ++busy_;
        for (const auto& c : job.request.commands) {
            if (stopping_)
                break;
            running_.run(lock, execute_, c.first, c.second);
        }
        --busy_;
        const auto latest = latest_.find(askedDevice(job.request));
        if (stopping_ || latest == latest_.end() || latest->second.serial != job.serial)
            continue;
        endedRequests_[job.serial] = std::move(job.request);
        lock.unlock();
        ended_(job.serial);
        lock.lock();
    }
}
