#pragma once

#include "core/Asker.h"
#include "core/EventSubscription.h"
#include "core/StopSource.h"
#include "ipc/ListenFor.h"

#include <wx/event.h>
#include <wx/thread.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <vector>

class IPCHost;

// Turns one control request text into one reply text by handing it to the
// main thread; the transports derive from it.
class IPCServer : public wxEvtHandler {
public:
    IPCServer(IPCHost* host, bool isDaemon);
    ~IPCServer() override;

    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    virtual bool start() = 0;
    // Main thread, once. Unbinds the handlers and wakes every request's wait;
    // the transports then end and join their threads.
    virtual void stop();
    // Where clients reach the server, for the start-up log.
    virtual wxString describeEndpoint() const = 0;

    // Endpoint threads: blocks until the main thread answered (and, for the
    // requests that ask for it, until the later result or 3000 ms).
    wxString processRequest(const wxString& request, const Asker& asker);

    // Main thread (the dispatcher). The request owns the waiter; the server
    // sees it until the request's wait is over. The answer waiter of a use or
    // a release ends with the device owner's answer for its tag.
    std::unique_ptr<ListenFor> registerAnswerWaiter();
    // Done by the list of the connection the serial resolved to.
    std::unique_ptr<ListenFor> registerSerialListenFor(const wxString& serverSerial, uint16_t connectionId);
    bool isDaemonServer() const { return isDaemon_; }

    void handleIPCRequest(wxThreadEvent& event);
    void handleListReverseClientsAck(wxThreadEvent& event);
    void handleDeviceRequestAnswered(wxThreadEvent& event);

    static constexpr int kResultWaitMs = 3000;
    // The reply to a device password that was not sent: another bind of the
    // device would only take a second port for it.
    static const char* const kUseRefused;

protected:
    bool stopping() const { return stopSource_.stopRequested(); }
    // Readable from the stop on, for endpoint threads that wait in poll; -1
    // when none could be had (they then look at stopping() in slices).
    int stopDescriptor() { return stopSource_.descriptor(); }
    StopSource& stopSource() { return stopSource_; }
    // Milliseconds since stop was requested; -1 while running.
    long msSinceStop() const;

    const bool isDaemon_;
    IPCHost* const host_;

private:
    static const std::vector<EventBinding<IPCServer>>& bindings();
    void waitForResult(ListenFor& waiter, wxString& answer);
    void removeListenFor(ListenFor* waiter);

    EventSubscription subscription_;
    StopSource stopSource_;
    std::atomic<long long> stopAtMs_{0};
    std::mutex mutex_;
    // The waiters of requests still waiting; each owned by its request.
    std::vector<ListenFor*> listenFors_;
    long lastRequestTag_ = 0;
};
