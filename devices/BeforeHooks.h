#pragma once

#include "core/Asker.h"
#include "core/JoinableThread.h"
#include "devices/ClientHooks.h"
#include "devices/RunningHooks.h"

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs the hooks that must end before a use or a release is asked of the
// server, off the main thread, so that a slow or hung hook, and the requests
// of another user that start them, never hold up the control requests, the
// server messages or the shut-down. Each asker has a lane: a bounded number
// of hook runs under way and of runs that wait, so one asker's requests
// never hold up or push out another's. Which request goes when is the device
// owner's: this only tells it the serial of each run that ended.
class BeforeHooks {
public:
    static constexpr size_t kRunningPerAsker = 2;
    static constexpr size_t kWaitingPerAsker = 16;

    // Key and command, as UTF-8 so no text object is shared between threads.
    using Commands = std::vector<std::pair<std::string, std::string>>;
    // Told a serial on the thread that ran the hooks; by default it posts
    // ID_BEFORE_HOOKS_ENDED with the serial as the event's int.
    using Ended = std::function<void(int serial)>;
    // Runs one command with its key in `asker`'s lane; by default
    // ClientHooks::executeClientHook.
    using Execute = std::function<void(const Asker& asker, const wxString& key, const wxString& command,
                                       const ClientHooks::Track& track)>;

    explicit BeforeHooks(Ended ended = nullptr, Execute execute = nullptr);
    ~BeforeHooks();
    BeforeHooks(const BeforeHooks&) = delete;
    BeforeHooks& operator=(const BeforeHooks&) = delete;

    // Any thread. The serial that ended() will be told; none when the
    // asker's lane is full, or shutting down, and then nothing runs.
    std::optional<int> submit(const Asker& asker, Commands commands);
    // Drops what waits and refuses more; returns at once.
    void beginStop();
    // beginStop(), then gives the commands that run RunningHooks' grace from
    // the first beginStop(), ends their process groups, and joins the threads.
    void stop();
    // Runs waiting or under way.
    size_t pending();

private:
    struct Job {
        int serial = 0;
        Commands commands;
    };
    struct Lane {
        std::deque<Job> waiting;
        std::list<JoinableThread> threads;
        size_t idle = 0;
        bool dropTold = false;
    };

    void run(Asker asker);
    // Starts one more thread for the lane when it has none idle and room for
    // one; false when it has no thread at all.
    bool staff(const Asker& asker, Lane& lane);

    const Ended ended_;
    const Execute execute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Asker, Lane> lanes_;
    int nextSerial_ = 0;
    RunningHooks running_;
    // Jobs taken by a thread and not yet done.
    size_t busy_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopAt_;
};
