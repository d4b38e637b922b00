#pragma once

#include "core/JoinableThread.h"

#include <wx/string.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

// Runs hook commands (after a bind, after an unbind) one at a time on a
// thread of its own, made with the first, so that a slow command never holds
// up the main thread and the control requests it answers. At most
// kMaxWaiting commands wait; past that one is logged and dropped.
class HookQueue {
public:
    static constexpr size_t kMaxWaiting = 64;
    // Runs one command with its key; by default ClientHooks::executeClientHook.
    using Execute = std::function<void(const wxString& key, const wxString& command)>;

    explicit HookQueue(Execute execute = nullptr);
    ~HookQueue();
    HookQueue(const HookQueue&) = delete;
    HookQueue& operator=(const HookQueue&) = delete;

    // Any thread. False when it was dropped (full, stopping, no thread).
    bool add(const wxString& key, const wxString& command);
    // Drops what waits, waits for the command that runs, joins the thread.
    void stop();
    // Commands waiting or running.
    size_t waiting();

private:
    // Kept as UTF-8 so no text object is shared between threads.
    struct Entry {
        std::string key;
        std::string command;
    };
    void run();

    const Execute execute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;
    bool running_ = false;
    bool stopping_ = false;
    JoinableThread thread_;
};
