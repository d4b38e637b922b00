#pragma once

#include "core/JoinableThread.h"
#include "devices/ClientHooks.h"
#include "devices/HookBacklog.h"

#include <wx/string.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Runs hook commands (after a bind, after an unbind) one at a time on a
// thread of its own, made with the first, so that a slow command never holds
// up the main thread and the control requests it answers. HookBacklog says
// which wait and which are dropped; a drop is logged once per connection.
class HookQueue {
public:
    // A command still running at stop() has this long before it is ended.
    static constexpr std::chrono::seconds kStopGrace{3};
    // After SIGTERM, before SIGKILL.
    static constexpr std::chrono::seconds kTermGrace{1};
    // Runs one command with its key; by default ClientHooks::executeClientHook.
    using Execute =
        std::function<void(const wxString& key, const wxString& command, const ClientHooks::Track& track)>;

    explicit HookQueue(Execute execute = nullptr);
    ~HookQueue();
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    // Any thread. False when it was dropped (no room, stopping, no thread).
    bool add(uint16_t connectionId, uint32_t address, const wxString& key, const wxString& command);
    // The connection's next drop is logged again.
    void connectionEnded(uint16_t connectionId);
    // Drops what waits, gives the command that runs kStopGrace, then ends its
    // process group, and joins the thread.
    void stop();
    // Commands waiting or running.
    size_t waiting();

private:
    void run();
    void signalRunning(int signal);

    const Execute execute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    HookBacklog backlog_;
    bool running_ = false;
    std::string runningKey_;
    // The running command's process group while it certainly is its own; 0 otherwise.
    pid_t runningGroup_ = 0;
    bool stopping_ = false;
    JoinableThread thread_;
};
