/*
 * Runs one lookup thread per service and starts, stops or restarts it when ID_LOOKUP_STATE_CONTROL
 * events arrive. mutex_ guards stopped_, thread_ and stopSource_. The stop is raised while the
 * lock is held, but the thread is joined after the lock is dropped. A thread that fails to start
 * leaves the service stopped and the client running.
 */
#include "discovery/LookupService.h"

#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "link/Transport.h"

#include <wx/log.h>

#include <system_error>

LookupService::LookupService(Application* application, const wxString& name, const wxString& description)
    : application_(application), name_(name.Clone()), description_(description.Clone())
{
    // Subscribes to the app's control events; unbindHandlers drops the subscription early.
    subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

LookupService::~LookupService() = default;

const std::vector<EventBinding<LookupService>>& LookupService::bindings()
{
    static const std::vector<EventBinding<LookupService>> table = {
        {ID_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl},
    };
    return table;
}

void LookupService::unbindHandlers()
{
    subscription_.reset();
}

bool LookupService::isStopped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

void LookupService::postServerFound(LookupService* service, std::unique_ptr<Transport> transport,
                                    const wxString& host)
{
    LookupStateChangePayload found;
    found.transport = TakeOnce<Transport>(std::move(transport));
    found.service = service;
    found.host = host.Clone();
    eventbus::postPayload(ID_SERVER_FOUND, found);
}

void LookupService::handleLookupStateControl(wxThreadEvent& event)
{
    // Skip passes the event on to the other services too, since an event with an empty name
    // addresses all of them.
    event.Skip();
    LookupStateControlEvent control;
    if (!eventbus::takePayload(event, control))
        return;
    if (!control.name.empty() && control.name != name_)
        return;
    switch (control.command) {
    case kCommandStart:
        // A new start clears the last failure so that an earlier reason is not reported.
        startFailure_.clear();
        start();
        break;
    case kCommandStop: stop(); break;
    case kCommandRefresh: refresh(); break;
    default: break;
    }
    // For the switch that asked: what runs now, and why not.
    if (!control.name.empty()) {
        const bool stopped = isStopped();
        event.SetInt(stopped ? LookupStateControlEvent::kStopped : LookupStateControlEvent::kRuns);
        if (stopped && control.command == kCommandStart)
            event.SetString(startFailure_.Clone());
    }
}

bool LookupService::startThread()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_)
        return true;
    return runThreadLocked();
}

bool LookupService::runThreadLocked()
{
    // The flag and source are reset before the thread starts, so the new run does not see the
    // previous run's stop.
    stopFlag_.store(false, std::memory_order_release);
    stopSource_ = std::make_unique<StopSource>();
    try {
        thread_ = JoinableThread(&LookupService::lookupThreadRoutine, this);
    } catch (const std::system_error& e) {
        // Started from the main loop: this service stays stopped, the client goes on.
        wxLogError("%s: %s; the service is stopped", name_, wxString(e.what(), wxConvLibc));
        stopped_ = true;
        return false;
    }
    stopped_ = false;
    return true;
}

JoinableThread LookupService::takeThreadLocked()
{
    // Both the flag and the source are raised, so the routine sees the stop whether it checks the
    // flag or is waiting on the source's descriptor.
    stopFlag_.store(true, std::memory_order_release);
    stopSource_->requestStop();
    return std::move(thread_);
}

void LookupService::stopThread()
{
    JoinableThread ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        ending = takeThreadLocked();
        stopped_ = true;
    }
    // Joined outside the lock, so the mutex is not held while the thread ends.
    if (ending.joinable())
        ending.join();
}

void LookupService::restartThread()
{
    JoinableThread ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        ending = takeThreadLocked();
    }
    if (ending.joinable())
        ending.join();
    // stopped_ stayed false during the join, so a start in the meantime returned true instead of
    // making a second thread.
    std::lock_guard<std::mutex> lock(mutex_);
    runThreadLocked();
}
