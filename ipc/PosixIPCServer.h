#pragma once

#include "core/JoinableThread.h"
#include "core/UniqueFd.h"
#include "ipc/IPCEndpoints.h"
#include "ipc/IPCServer.h"

#include <sys/types.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// The control endpoints: the request and response FIFOs and the local
// stream socket, each served by a thread of its own; one handler thread per
// socket connection. Every thread is joined by `stop`.
class PosixIPCServer : public IPCServer {
public:
    PosixIPCServer(IPCHost* host, bool isDaemon, const std::string& socketDir = kIPCSocketDir);
    ~PosixIPCServer() override;

    bool start() override;
    void stop() override;
    wxString describeEndpoint() const override;

    // Handlers of root and the instance's own user; others have their own
    // share, so that no user can take every handler.
    static constexpr size_t kMaxSocketHandlers = 16;
    static constexpr size_t kMaxOtherUsersHandlers = 16;
    static constexpr size_t kMaxHandlersPerUser = 4;

protected:
    void connectionThreadRoutine();
    void afLocalConnectionThreadRoutine();
    void afSocketHandlerThreadRoutine(int socket, const Asker& asker);

private:
    struct Handler {
        JoinableThread thread;
        bool finished = false;  // under handlersMutex_
        uid_t uid = 0;
        bool privileged = false;
    };

    bool prepareFifo(const std::string& path, const char* failureFormat);
    bool prepareSocketDir();
    void serveFifoRequest(UniqueFd& in);
    void discardRest(UniqueFd& in);
    size_t writeAll(int fd, const std::string& bytes, bool isSocket, long long startMs);
    // What is left of a reply's time to go out (of the grace, once
    // stopped); below 0 when it is over.
    long long deliveryLeftMs(long long startMs) const;
    bool deliveryExpired(long long startMs) const;
    // Waits until `fd` (-1: none) has `events`, `timeoutMs` (-1: no limit)
    // has passed or, with `wakeAtStop`, the server stops; true when `fd` is
    // ready.
    bool awaitReady(int fd, short events, long long timeoutMs, bool wakeAtStop = true);
    // Until a privileged handler may start; false at the stop.
    bool awaitHandlerRoom();
    void reapHandlers(bool all);
    bool slotFor(uid_t uid);
    void removeFifos();

    const std::string requestPath_;
    const std::string responsePath_;
    const std::string socketDir_;
    const std::string socketPath_;
    std::unique_ptr<JoinableThread> fifoThread_;
    std::unique_ptr<JoinableThread> afThread_;
    UniqueFd afSocket_;
    std::mutex handlersMutex_;
    std::condition_variable handlerEnded_;
    std::list<std::unique_ptr<Handler>> handlers_;
};
