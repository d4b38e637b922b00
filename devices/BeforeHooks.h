#pragma once

#include "core/JoinableThread.h"
#include "devices/ClientHooks.h"
#include "core/HookAsker.h"
#include "devices/RunningHooks.h"

#include <wx/string.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The hooks that must end before a use or a release is asked of the server
// run here, off the main thread, so that a slow or hung hook, and the
// requests of another user that start them, never hold up the control
// requests, the server messages or the shut-down. Each asker has a bounded
// number of requests whose hooks run and of requests that wait. When a
// request's hooks have ended, the main thread is told its serial and takes
// the request to send it, unless a later request of the same asker for the
// device came in between. The requests of one asker never replace, join or
// wait for another asker's: each asker's requests for a device are ordered
// among themselves alone.
class BeforeHooks {
public:
    static constexpr size_t kRunningPerAsker = 2;
    static constexpr size_t kWaitingPerAsker = 16;

    // A use (BeforeBind) or a release (BeforeUnbind) of one device.
    struct Request {
        HookAsker asker = HookAsker::Instance;
        ClientHooks::Moment moment = ClientHooks::Moment::BeforeBind;
        uint16_t connectionId = 0;
        uint32_t address = 0;
        // The connection the request was made on, so that it can be told
        // from a later one that reuses its id.
        std::array<uint8_t, 16> transportId{};
        // Key and command, as UTF-8 so no text object is shared between threads.
        std::vector<std::pair<std::string, std::string>> commands;
    };
    enum class Outcome {
        // No hook to wait for: the caller sends the request itself, now.
        SendNow,
        // Sent when its hooks have ended.
        Queued,
        // The same request of the asker for the device is under way; it stands for this one.
        Joined,
        // Too many wait for this asker, or shutting down: not sent.
        Dropped,
    };
    // Told a serial on the thread that ran the hooks; by default it posts
    // ID_BEFORE_HOOKS_ENDED with the serial as the event's int.
    using Ended = std::function<void(int serial)>;
    // Runs one command with its key; by default ClientHooks::executeClientHook.
    using Execute =
        std::function<void(const wxString& key, const wxString& command, const ClientHooks::Track& track)>;

    explicit BeforeHooks(Ended ended = nullptr, Execute execute = nullptr);
    ~BeforeHooks();
    BeforeHooks(const BeforeHooks&) = delete;
    BeforeHooks& operator=(const BeforeHooks&) = delete;

    // Any thread. A request for a device whose other request of the same
    // asker (a use after a release, or a release after a use) waits or runs
    // takes its place: the earlier one is not sent.
    Outcome submit(Request request);
    // The request whose hooks ended under this serial, while no later
    // request for its device came; else none. Each is given once.
    std::optional<Request> take(int serial);
    // Drops what waits and refuses more; returns at once.
    void beginStop();
    // beginStop(), then gives the commands that run RunningHooks' grace from
    // the first beginStop(), ends their process groups, and joins the threads.
    void stop();
    // Requests waiting or whose hooks run.
    size_t pending();

private:
    struct Job {
        int serial = 0;
        Request request;
    };
    struct Lane {
        std::deque<Job> waiting;
        std::list<JoinableThread> threads;
        size_t idle = 0;
        bool dropTold = false;
    };
    using Device = std::pair<uint16_t, uint32_t>;
    using AskedDevice = std::pair<Device, HookAsker>;
    struct Latest {
        int serial = 0;
        ClientHooks::Moment moment = ClientHooks::Moment::BeforeBind;
    };
    static AskedDevice askedDevice(const Request& request);

    void run(HookAsker asker);
    // Starts one more thread for the lane when it has none idle and room for
    // one; false when it has no thread at all.
    bool staff(HookAsker asker, Lane& lane);
    void dropWaiting(HookAsker asker, int serial);

    const Ended ended_;
    const Execute execute_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<HookAsker, Lane> lanes_;
    // The request of each asker for each device that will be sent when its hooks end.
    std::map<AskedDevice, Latest> latest_;
    // Requests whose hooks ended, until taken.
    std::map<int, Request> endedRequests_;
    int nextSerial_ = 0;
    RunningHooks running_;
    // Jobs taken by a thread and not yet done.
    size_t busy_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopAt_;
};
