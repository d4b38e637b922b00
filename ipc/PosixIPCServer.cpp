#include "ipc/PosixIPCServer.h"

#include "core/PlatformPaths.h"
#include "ipc/ControlRequest.h"
#include "ipc/EndpointNode.h"

#include <wx/log.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace {
// The wait of a begun FIFO request between reads; without a stop
// descriptor, also how often the endpoints look at the stop.
constexpr long long kSliceMs = 100;
// After accept failed for other reasons than a gone peer.
constexpr long long kAcceptRetryMs = 10;
// A reply that cannot be handed over within this time is dropped.
constexpr long long kDeliveryMs = 4000;
// After stop, replies already made get this much longer to go out.
constexpr long kStopGraceMs = 1000;
// A started request must be complete within this time.
constexpr long long kRequestMs = 5000;

long long nowMs()
{
    return wxGetLocalTimeMillis().GetValue();
}

wxString errorText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

bool ownedFifo(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && ownOfType(st, S_IFIFO);
}
}  // namespace

PosixIPCServer::PosixIPCServer(IPCHost* host, bool isDaemon, const std::string& socketDir)
    : IPCServer(host, isDaemon),
      requestPath_(platformPaths.requestPipePath),
      responsePath_(platformPaths.responsePipePath),
      socketDir_(socketDir),
      socketPath_(socketDir + "/" + kIPCSocketName)
{
}

PosixIPCServer::~PosixIPCServer()
{
    PosixIPCServer::stop();
}

wxString PosixIPCServer::describeEndpoint() const
{
    return wxString(requestPath_);
}

// Whatever stands at a FIFO path is used only when it is a FIFO of this
// user; anything else is replaced when this user may, or the start fails.
bool PosixIPCServer::prepareFifo(const std::string& path, const char* failureFormat)
{
    const char* p = path.c_str();
    if (!placeOwnNode(path, S_IFIFO, "FIFO", failureFormat))
        return false;
    // Opening without following links and checking the opened file closes
    // the gap between the checks above and the use.
    UniqueFd fd(open(p, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !ownedFifo(fd.get())) {
        int err = fd.valid() ? EPERM : errno;
        wxLogError("IPC Server refuses %s: not a FIFO of this user, error %lu (%s)", p, (unsigned long)err,
                   errorText(err));
        return false;
    }
    if (fchmod(fd.get(), 0666) != 0) {
        int err = errno;
        wxLogWarning("IPC Server cannot set the mode of %s, error %lu (%s)", p, (unsigned long)err, errorText(err));
    }
    return true;
}

bool PosixIPCServer::start()
{
    if (!prepareFifo(requestPath_, "IPC Server (mknod server pipe %s) failed, error %lu (%s)"))
        return false;
    if (!prepareFifo(responsePath_, "IPC Server (mknod server response pipe %s) failed, error %lu (%s)")) {
        unlink(requestPath_.c_str());
        return false;
    }
    try {
        fifoThread_ = std::make_unique<JoinableThread>(&PosixIPCServer::connectionThreadRoutine, this);
        afThread_ = std::make_unique<JoinableThread>(&PosixIPCServer::afLocalConnectionThreadRoutine, this);
    } catch (const std::system_error& e) {
        wxLogError("IPC Server cannot start its threads (%s)", e.what());
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    IPCServer::stop();
    // The stop wakes every endpoint wait; replies under way get a short
    // grace, so these joins end in bounded time.
    if (afThread_) {
        afThread_->join();
        afThread_.reset();
    }
    reapHandlers(true);
    if (fifoThread_) {
        fifoThread_->join();
        fifoThread_.reset();
    }
}

long long PosixIPCServer::deliveryLeftMs(long long startMs) const
{
    long long left = kDeliveryMs - (nowMs() - startMs);
    const long sinceStop = msSinceStop();
    if (sinceStop >= 0)
        left = std::min<long long>(left, kStopGraceMs - sinceStop);
    return left;
}

bool PosixIPCServer::deliveryExpired(long long startMs) const
{
    return deliveryLeftMs(startMs) < 0;
}

bool PosixIPCServer::awaitReady(int fd, short events, long long timeoutMs, bool wakeAtStop)
{
    const int stopFd = wakeAtStop ? stopDescriptor() : -1;
    if (wakeAtStop && stopFd < 0)
        timeoutMs = timeoutMs < 0 ? kSliceMs : std::min(timeoutMs, kSliceMs);
    // poll skips a negative descriptor: fd -1 waits for the stop alone.
    struct pollfd waits[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    return poll(waits, 2, static_cast<int>(timeoutMs)) > 0 && waits[0].revents != 0;
}

// Writes everything, waiting for room; the bytes written.
size_t PosixIPCServer::writeAll(int fd, const std::string& bytes, bool isSocket, long long startMs)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = isSocket ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (deliveryExpired(startMs)) {
            errno = ETIMEDOUT;
            break;
        }
        // Once stopped, only the grace is waited for: the stop no longer wakes.
        awaitReady(fd, POLLOUT, std::max(deliveryLeftMs(startMs), 1LL), !stopping());
    }
    return done;
}

void PosixIPCServer::removeFifos()
{
    unlink(requestPath_.c_str());
    unlink(responsePath_.c_str());
}

// ---- FIFO endpoint ------------------------------------------------------------

void PosixIPCServer::connectionThreadRoutine()
{
    auto openRequest = [this]() {
        UniqueFd fd(open(requestPath_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && !ownedFifo(fd.get())) {
            fd.reset();
            errno = EPERM;
        }
        return fd;
    };
    UniqueFd in = openRequest();
    while (!stopping()) {
        if (!in.valid()) {
            int err = errno;
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", (unsigned long)err, errorText(err));
            removeFifos();
            return;
        }
        serveFifoRequest(in);
        // The next read end opens before the old one closes, so a writer
        // always finds a reader; what a next writer already wrote stays in
        // the pipe for it.
        UniqueFd next = openRequest();
        in = std::move(next);
    }
    removeFifos();
}

void PosixIPCServer::serveFifoRequest(UniqueFd& in)
{
    std::string received;
    std::string line;
    long long firstByteMs = 0;
    for (;;) {
        if (stopping())
            return;
        // No time limit until a request begins.
        long long waitMs = -1;
        if (firstByteMs != 0) {
            const long long left = kRequestMs - (nowMs() - firstByteMs);
            if (left < 0) {
                wxLogMessage("IPC Server dropped a request that did not end in time");
                return;
            }
            // A read end opened while its writer was open never sees that
            // writer's hang-up in poll: once a request has begun, the read
            // itself tells its end, so it is tried every slice.
            waitMs = std::min(std::max(left, 1LL), kSliceMs);
        }
        if (!awaitReady(in.get(), POLLIN, waitMs) && received.empty())
            continue;
        char buffer[4096];
        size_t room = std::min(sizeof buffer, kMaxFifoRequestBytes - received.size());
        ssize_t n = read(in.get(), buffer, room);
        if (n > 0) {
            if (firstByteMs == 0)
                firstByteMs = nowMs();
            received.append(buffer, static_cast<size_t>(n));
            if (takeFifoLine(received, line) || received.size() >= kMaxFifoRequestBytes) {
                if (line.empty())
                    line = received;  // cut at the limit
                // What follows the request is never a request of its own
                // nor the start of the next writer's.
                discardRest(in);
                break;
            }
            continue;
        }
        if (n == 0) {
            if (received.empty()) {
                wxLogMessage("IPC Server fgets failed, error %lu (%s)", 0UL, "end of file");
                return;
            }
            line = received;
            break;
        }
        if (errno == EAGAIN || errno == EINTR)
            continue;
        int err = errno;
        wxLogMessage("IPC Server fgets failed, error %lu (%s)", (unsigned long)err, errorText(err));
        return;
    }

    const std::string reply = frameFifoReply(processRequest(decodeRequestBytes(line), Asker::unknown()));

    // The client opens its read end right after writing; wait for it, bounded.
    const long long startMs = nowMs();
    UniqueFd out;
    for (;;) {
        out.reset(open(responsePath_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (out.valid())
            break;
        int err = errno;
        if (err != ENXIO || deliveryExpired(startMs)) {
            wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", (unsigned long)err, errorText(err));
            return;
        }
        wxMilliSleep(10);
    }
    if (!ownedFifo(out.get())) {
        wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", (unsigned long)EPERM, errorText(EPERM));
        return;
    }
    size_t written = writeAll(out.get(), reply, false, startMs);
    if (written < reply.size()) {
        int err = errno;
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)", (int)written,
                     (int)reply.size(), (unsigned long)err, errorText(err));
    }
}

// Reads and drops what is left in the FIFO until its writers have closed it,
// within the time a request may take.
void PosixIPCServer::discardRest(UniqueFd& in)
{
    const long long startMs = nowMs();
    while (!stopping()) {
        const long long left = kRequestMs - (nowMs() - startMs);
        if (left < 0) {
            wxLogMessage("IPC Server dropped the rest of a request that did not end in time");
            return;
        }
        // Read first, and again every slice: a read end may never see its
        // writer's hang-up in poll, but its read gives end of file.
        char buffer[4096];
        ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n > 0)
            continue;
        awaitReady(in.get(), POLLIN, std::min(std::max(left, 1LL), kSliceMs));
    }
}

// ---- local socket endpoint -----------------------------------------------------

// The socket's directory must be a directory of this user (not a link);
// anything else there is replaced when possible, or the socket is not offered.
bool PosixIPCServer::prepareSocketDir()
{
    const char* dir = socketDir_.c_str();
    if (!placeOwnNode(socketDir_, S_IFDIR, "directory", "IPC Server cannot create %s, error %lu (%s)"))
        return false;
    UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!fd.valid() || fstat(fd.get(), &now) != 0 || !ownOfType(now, S_IFDIR)) {
        wxLogError("IPC Server refuses %s: not a directory of this user", dir);
        return false;
    }
    if (fchmod(fd.get(), 0755) != 0) {
        int err = errno;
        wxLogError("IPC Server cannot set the mode of %s, error %lu (%s)", dir, (unsigned long)err, errorText(err));
        return false;
    }
    return true;
}

bool PosixIPCServer::awaitHandlerRoom()
{
    StopSource::Registration wake(stopSource(), handlersMutex_, handlerEnded_);
    std::unique_lock<std::mutex> lock(handlersMutex_);
    return stopSource().wait(lock, handlerEnded_, [this] {
        return static_cast<size_t>(std::count_if(handlers_.begin(), handlers_.end(), [](const auto& h) {
                   return h->privileged && !h->finished;
               })) < kMaxSocketHandlers;
    });
}

// Whether an unprivileged user may have one more handler.
bool PosixIPCServer::slotFor(uid_t uid)
{
    std::lock_guard<std::mutex> lock(handlersMutex_);
    size_t others = 0;
    size_t ofUser = 0;
    for (const auto& h : handlers_) {
        if (h->privileged)
            continue;
        ++others;
        if (h->uid == uid)
            ++ofUser;
    }
    return others < kMaxOtherUsersHandlers && ofUser < kMaxHandlersPerUser;
}

void PosixIPCServer::reapHandlers(bool all)
{
    std::list<std::unique_ptr<Handler>> ended;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        for (auto it = handlers_.begin(); it != handlers_.end();) {
            if (all || (*it)->finished) {
                ended.push_back(std::move(*it));
                it = handlers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& handler : ended)
        handler->thread.join();
}

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    afSocket_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!afSocket_.valid()) {
        int err = errno;
        wxLogError("IPC Server AF_UNIX socket create failed, error %lu (%s)", (unsigned long)err, errorText(err));
        return;
    }
    if (!prepareSocketDir()) {
        afSocket_.reset();
        return;
    }
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    unlink(socketPath_.c_str());

    if (bind(afSocket_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        wxLogError("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err, errorText(err));
    } else if (chmod(socketPath_.c_str(), 0777) != 0) {
        int err = errno;
        wxLogError("IPC Server cannot set the mode of %s, error %lu (%s)", socketPath_.c_str(), (unsigned long)err,
                   errorText(err));
    } else if (listen(afSocket_.get(), 64) != 0) {
        int err = errno;
        wxLogError("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err, errorText(err));
    } else {
        while (!stopping()) {
            // The backlog holds further clients meanwhile.
            if (!awaitHandlerRoom())
                break;
            if (!awaitReady(afSocket_.get(), POLLIN, -1))
                continue;
            // Ended handlers are joined when a client comes, before their
            // user's share is counted.
            reapHandlers(false);
            UniqueFd client(accept4(afSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) {
                int err = errno;
                if (err != EAGAIN && err != EINTR && err != ECONNABORTED) {
                    wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", (unsigned long)err,
                                 errorText(err));
                    awaitReady(-1, 0, kAcceptRetryMs);
                }
                continue;
            }
            struct ucred peer;
            socklen_t length = sizeof peer;
            const bool known = getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                               length == sizeof peer;
            const uid_t uid = known ? peer.uid : static_cast<uid_t>(-1);
            const Asker asker = Asker::ofPeer(known, uid, geteuid());
            const bool privileged = asker.isInstance();
            if (!privileged && !slotFor(uid)) {
                // Refused at once rather than left in the backlog, where
                // it would hold back root's requests.
                static const char kBusy[] = "ERROR: Too many requests";
                ssize_t unused = send(client.get(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)unused;
                continue;
            }
            auto handler = std::make_unique<Handler>();
            handler->uid = uid;
            handler->privileged = privileged;
            Handler* raw = handler.get();
            int fd = client.release();
            try {
                raw->thread = JoinableThread([this, fd, asker, raw] {
                    afSocketHandlerThreadRoutine(fd, asker);
                    {
                        std::lock_guard<std::mutex> lock(handlersMutex_);
                        raw->finished = true;
                    }
                    handlerEnded_.notify_all();
                });
            } catch (const std::system_error& e) {
                close(fd);
                wxLogMessage("IPC Server cannot start a request thread (%s)", e.what());
                continue;
            }
            std::lock_guard<std::mutex> lock(handlersMutex_);
            handlers_.push_back(std::move(handler));
        }
    }
    afSocket_.reset();
    unlink(socketPath_.c_str());
    rmdir(socketDir_.c_str());
}

void PosixIPCServer::afSocketHandlerThreadRoutine(int socketFd, const Asker& asker)
{
    UniqueFd sock(socketFd);
    std::string received;
    std::string request;
    const long long startMs = nowMs();
    for (;;) {
        if (stopping())
            return;
        const long long left = kRequestMs - (nowMs() - startMs);
        if (left < 0)
            return;  // a client that never ends its request gets no answer
        if (!awaitReady(sock.get(), POLLIN, std::max(left, 1LL)))
            continue;
        char buffer[4096];
        ssize_t n = recv(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return;  // closed before the end byte: no request
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return;
        }
        received.append(buffer, static_cast<size_t>(n));
        if (takeSocketRequest(received, request))
            break;
        if (received.size() > kMaxSocketRequestBytes) {
            writeAll(sock.get(), frameSocketReply("ERROR: Request too long"), true, nowMs());
            return;
        }
    }
    if (request.size() > kMaxSocketRequestBytes) {
        writeAll(sock.get(), frameSocketReply("ERROR: Request too long"), true, nowMs());
        return;
    }
    const std::string reply = frameSocketReply(processRequest(decodeRequestBytes(request), asker));
    size_t written = writeAll(sock.get(), reply, true, nowMs());
    if (written < reply.size()) {
        int err = errno;
        wxLogMessage("Failed to write ipc local response, %lu (%s)", (unsigned long)err, errorText(err));
    }
}
