// discovery/: finding servers. Manual hubs, multicast DNS and its datagram
// codec, plain and TLS reverse listeners, the lookup switches. Uses core/
// and link/.

#pragma once

#include "core/EventSubscription.h"
#include "core/JoinableThread.h"
#include "core/LookupStateControlEvent.h"
#include "core/StopSource.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <mutex>

class Application;
class Transport;

// One way of finding servers. Started, stopped and refreshed only through
// ID_LOOKUP_STATE_CONTROL; every server found goes to the connection manager
// as ID_SERVER_FOUND.
class LookupService : public wxEvtHandler {
public:
    static constexpr int kCommandStart = LookupStateControlEvent::kCommandStart;
    static constexpr int kCommandStop = LookupStateControlEvent::kCommandStop;
    static constexpr int kCommandRefresh = LookupStateControlEvent::kCommandRefresh;

    // Main thread; binds the control handler.
    LookupService(Application* application, const wxString& name, const wxString& description);
    // A service with a thread stops it in its own destructor, while its
    // thread body still exists.
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    virtual void unbindHandlers();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& name() const { return name_; }
    const wxString& description() const { return description_; }
    bool isStopped();
    // Main thread: why the last start left the service stopped, in words
    // an answer can carry ("port 17600 is in use"); empty when it did not or
    // the log alone says why.
    const wxString& startFailure() const { return startFailure_; }

    // Any thread: hands the transport (ownership passes) to the manager.
    static void postServerFound(LookupService* service, std::unique_ptr<Transport> transport, const wxString& host);

protected:
    // The common start and stop of services that run a thread of their own.
    // False (logged) when no thread could be had: the service stays stopped.
    bool startThread();
    void stopThread();
    // A running service ends its thread and starts a new one; a stopped one
    // stays stopped.
    void restartThread();
    virtual void lookupThreadRoutine() {}
    // Main thread, from start(): the reason startFailure() gives.
    void failedToStart(const wxString& why) { startFailure_ = why.Clone(); }
    bool stopRequested() const { return stopFlag_.load(std::memory_order_acquire); }
    const std::atomic<bool>& stopFlag() const { return stopFlag_; }
    // The running thread's stop, for its waits; a new one for each thread,
    // as a stop cannot be taken back.
    StopSource& stopSource() { return *stopSource_; }

    Application* application_;

private:
    static const std::vector<EventBinding<LookupService>>& bindings();
    void handleLookupStateControl(wxThreadEvent& event);

    wxString name_;
    wxString description_;
    wxString startFailure_;  // main thread
    // Caller holds mutex_: starts a new stop and thread; stopped_ tells
    // whether it runs.
    bool runThreadLocked();
    // Caller holds mutex_: raises the stop and hands the thread out, to be
    // joined after mutex_ is released.
    JoinableThread takeThreadLocked();
    // Starts, stops and restarts come on the main thread alone (control
    // events, construction, destruction), so none comes between a stop and
    // its join, and the ending thread's stop source stays until it is joined.
    std::mutex mutex_;  // guards stopped_ and thread_
    bool stopped_ = true;
    JoinableThread thread_;
    std::atomic<bool> stopFlag_{false};
    std::unique_ptr<StopSource> stopSource_ = std::make_unique<StopSource>();
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
