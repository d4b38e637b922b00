#pragma once

#include "core/UniqueFd.h"
#include "ipc/IPCEndpoints.h"
#include "ipc/IPCServer.h"

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
    void afSocketHandlerThreadRoutine(int socket, bool privileged);

private:
    struct Handler {
        std::thread thread;
        std::atomic<bool> finished{false};
        uid_t uid = 0;
        bool privileged = false;
    };

    bool prepareFifo(const std::string& path, const char* failureFormat);
    bool prepareSocketDir();
    void serveFifoRequest(UniqueFd& in);
    void discardRest(UniqueFd& in);
    size_t writeAll(int fd, const std::string& bytes, bool isSocket, long long startMs);
    bool deliveryExpired(long long startMs) const;
    void reapHandlers(bool all);
    size_t privilegedHandlers();
    bool slotFor(uid_t uid);
    void removeFifos();

    const std::string requestPath;
    const std::string responsePath;
    const std::string socketDir;
    const std::string socketPath;
    std::unique_ptr<std::thread> fifoThread;
    std::unique_ptr<std::thread> afThread;
    UniqueFd afSocket;
    std::mutex handlersMutex;
    std::list<std::unique_ptr<Handler>> handlers;
};
