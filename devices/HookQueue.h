#pragma once

#include "core/JoinableThread.h"
#include "devices/ClientHooks.h"
#include "core/Asker.h"
#include "devices/HookBacklog.h"
#include "devices/RunningHooks.h"

#include <wx/string.h>

class ConnectionEvent;

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// Runs hook commands (after a bind, after an unbind) one at a time on a
// thread of its own, made with the first, so that a slow command never holds
// up the main thread and the control requests it answers. HookBacklog says
// which wait and which are dropped; a drop is logged once per share.
class HookQueue {
public:
    // Whose turn a server's hooks take: what the user listed (the hub's
    // entry) or where the server came from (its address, whatever its source
    // port), never what a server says of itself, so that it shares no turn
    // with another server by claiming its serial and gets no new one by
    // reconnecting.
    static wxString turnOf(const ConnectionEvent& connection);

    // Runs one command with its key; by default ClientHooks::executeClientHook.
    using Execute =
        std::function<void(const wxString& key, const wxString& command, const ClientHooks::Track& track)>;

    explicit HookQueue(Execute execute = nullptr);
    ~HookQueue();
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    // Any thread. `server` names whose turn the command takes among the
    // servers. False when it was dropped (no room, stopping, no thread).
    bool add(const Asker& asker, const wxString& server, uint16_t connectionId, uint32_t address, const wxString& key,
             const wxString& command);
    // Drops what waits and refuses more; returns at once.
    void beginStop();
    // beginStop(), then gives the command that runs RunningHooks' grace from
    // the first beginStop(), ends its process group, and joins the thread.
    void stop();
    // Commands waiting or running.
    size_t waiting();

private:
    void run();

    const Execute execute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    HookBacklog backlog_;
    RunningHooks running_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopAt_;
    JoinableThread thread_;
};
