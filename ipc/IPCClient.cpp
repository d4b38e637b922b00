/*
 * Sends one control request to a running instance and returns its reply, first over a non-blocking
 * local stream socket and otherwise over a pair of FIFOs. sendIPCRequest tries the socket and
 * falls back to the FIFOs only when no trusted listener was reached, holding back a password
 * request when a listener was refused. Before anything is written, each path checks that the other
 * end belongs to root or this user: peer credentials for the socket, fstat of the opened FIFO.
 * Waits are measured on the monotonic clock in 4 s windows. A socket reply ends when the
 * connection closes, a FIFO reply at a trailing 0x01 byte.
 */
#include "ipc/IPCClient.h"

#include "core/PlatformPaths.h"
#include "core/UniqueFd.h"
#include "core/Utf8Text.h"
#include "ipc/ControlRequest.h"
#include "ipc/IPCEndpoints.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {
wxString errnoText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

// The monotonic clock is used so that changes to the wall clock neither stretch nor cut the
// timeouts.
struct timespec monotonicNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long elapsedMs(const struct timespec& since)
{
    struct timespec now = monotonicNow();
    // A negative nanosecond difference corrects the seconds part: since {5 s, 900000000 ns} and
    // now {7 s, 100000000 ns} give 2000 - 800 = 1200 ms.
    return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

// A full backlog makes a non-blocking connect fail at once; it is tried
// again until this time has passed.
constexpr long kConnectMs = 2000;

// 0 when connected, else the error of the last try.
int connectWithin(int fd, const struct sockaddr_un& addr, long limitMs)
{
    // With a 20 ms pause per try, a 2000 ms limit allows about 100 tries. The last EAGAIN is
    // returned, and the caller reads it as a listener that did not accept.
    const struct timespec start = monotonicNow();
    for (;;) {
        if (connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) == 0)
            return 0;
        const int err = errno;
        if ((err != EAGAIN && err != EINTR) || elapsedMs(start) >= limitMs)
            return err;
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

bool trustedFifo(int fd)
{
    struct stat st;
    // fstat checks the object actually opened, so swapping the path after the open cannot change
    // what is judged.
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

wxString untrustedFifoText(const char* path)
{
    return wxString::Format("IPC client refuses %s: not a FIFO of root or of this user", path);
}
}  // namespace

bool sendIPCRequest(const wxString& request, wxString& replyText, wxString& errorText)
{
    SocketReach reach = SocketReach::Absent;
    const std::string socketPath = std::string(kIPCSocketDir) + "/" + kIPCSocketName;
    // reach starts as Absent, so a failure before the connect still leaves the FIFO path open.
    bool ok = sendSocketRequest(socketPath, request, replyText, errorText, reach);
    if (reach == SocketReach::Reached)
        return ok;
    // Anyone may read the FIFOs: a password goes there only when no one
    // else holds the socket.
    if (reach == SocketReach::Refused && carriesPassword(parseControlRequest(request))) {
        errorText = "IPC client refuses to send a password: the local socket is not the running instance's";
        return false;
    }
    return sendPipeRequest(request, replyText, errorText);
}

bool sendSocketRequest(const std::string& socketPath, const wxString& request, wxString& replyText,
                       wxString& errorText, SocketReach& reach)
{
    reach = SocketReach::Absent;
    struct sockaddr_un addr;
    // A path that would fill sun_path leaves no room for the terminating zero that the memset
    // supplies, so it counts as no socket.
    if (socketPath.size() >= sizeof addr.sun_path)
        return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return false;
    const int err = connectWithin(fd.get(), addr, kConnectMs);
    // Something listens but did not accept within 2 s. Marking it Refused keeps a password request
    // from falling through to the world-readable FIFOs.
    if (err == EAGAIN || err == EINTR) {
        reach = SocketReach::Refused;
        errorText = "IPC client timeout waiting for server...";
        return false;
    }
    // Other connect errors, such as no socket file or no listener, leave reach Absent and
    // errorText empty, so the caller tries the FIFOs.
    if (err != 0)
        return false;
    // Only an instance of root or of this user gets the request: a socket
    // planted by someone else must not learn it or answer it.
    struct ucred peer;
    socklen_t length = sizeof peer;
    // The length check makes sure the kernel filled the whole structure before its uid is trusted.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        reach = SocketReach::Refused;
        return false;
    }
    // From here every failure returns with Reached, so the caller reports it rather than sending
    // the request again over the FIFOs.
    reach = SocketReach::Reached;

    std::string bytes = frameSocketReply(request);
    // The end byte tells the server the request is complete; without it the server runs nothing.
    bytes.push_back(kSocketRequestEnd);
    const struct timespec start = monotonicNow();
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // client.
        ssize_t n = send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        // The 4 s budget covers the whole send, measured from the first try, not each piece.
        long leftMs = 4000 - elapsedMs(start);
        struct pollfd pfd = {fd.get(), POLLOUT, 0};
        if (n < 0 && (err == EAGAIN || err == EINTR) && leftMs > 0 && poll(&pfd, 1, static_cast<int>(leftMs)) >= 0)
            continue;
        errorText = wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                     (int)sent, (int)bytes.size(), (unsigned long)err, errnoText(err));
        return false;
    }

    // The reply runs to the end of the connection; each wait is bounded.
    std::string reply;
    // The timeout counts from the last data received, so a reply that arrives slowly but steadily
    // is not cut off.
    struct timespec lastData = monotonicNow();
    for (;;) {
        long leftMs = 4000 - elapsedMs(lastData);
        struct pollfd pfd = {fd.get(), POLLIN, 0};
        int ready = leftMs > 0 ? poll(&pfd, 1, static_cast<int>(leftMs)) : 0;
        if (ready == 0) {
            errorText = "IPC client timeout waiting for server...";
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            errorText = wxString::Format("IPC read failed, error %lu (%s)", (unsigned long)err, errnoText(err));
            return false;
        }
        char buffer[4096];
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // The server closing the connection marks the end of the whole reply.
        if (n == 0)
            break;
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EINTR)
                continue;
            errorText = wxString::Format("IPC read failed, error %lu (%s)", (unsigned long)err, errnoText(err));
            return false;
        }
        reply.append(buffer, static_cast<size_t>(n));
        lastData = monotonicNow();
    }
    // The reply is decoded once, so a multi-byte character split across two recv calls survives.
    replyText += utf8text::decode(reply.data(), reply.size());
    return true;
}

pid_t socketInstancePid(const std::string& socketPath)
{
    // Uses the same connect and credential checks as sendSocketRequest. Any failure, including a
    // listener of another user, gives 0.
    struct sockaddr_un addr;
    if (socketPath.size() >= sizeof addr.sun_path)
        return 0;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || connectWithin(fd.get(), addr, kConnectMs) != 0)
        return 0;
    // Closing without the request's end byte runs nothing on the server.
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        (peer.uid != 0 && peer.uid != geteuid()))
        return 0;
    // For a connecting socket, SO_PEERCRED gives the listener's credentials as recorded when it
    // called listen.
    return peer.pid;
}

bool sendPipeRequest(const wxString& request, wxString& replyText, wxString& errorText)
{
    struct stat st;
    // lstat does not follow a link. A missing request FIFO means no instance has made one.
    if (lstat(platformPaths.requestPipePath, &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            errorText = "An existing client is not running. Start the client first so it can be connected to";
        else
            errorText = wxString::Format("IPC stat failed, error %lu (%s)", (unsigned long)err, errnoText(err));
        return false;
    }

    {
        // O_NONBLOCK makes the open fail at once when no instance reads the FIFO.
        UniqueFd requestFd(open(platformPaths.requestPipePath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        // ELOOP comes from O_NOFOLLOW on a symbolic link and is reported as an untrusted path.
        // Other failures, such as no reader, mean no server answers.
        if (!requestFd.valid() && errno != ELOOP) {
            errorText = "No response from IPC server";
            return false;
        }
        if (!requestFd.valid() || !trustedFifo(requestFd.get())) {
            errorText = untrustedFifoText(platformPaths.requestPipePath);
            return false;
        }
        const wxScopedCharBuffer utf8 = request.utf8_str();
        const ssize_t expected = static_cast<ssize_t>(utf8.length());
        ssize_t written = write(requestFd.get(), utf8.data(), utf8.length());
        // A write of -1 or a partial write both fail the request, since the server reads only
        // until the FIFO closes.
        if (written < expected) {
            int err = errno;
            errorText = wxString::Format("IPC client write request failed (%d bytes written, %d expected), error %lu (%s)",
                                         (int)written, (int)expected, (unsigned long)err, errnoText(err));
            return false;
        }
    }  // closing the request FIFO ends the server's read

    // O_NONBLOCK lets the read-only open return without waiting for the server to open its end for
    // writing.
    UniqueFd responseFd(open(platformPaths.responsePipePath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!responseFd.valid() && errno != ELOOP) {
        int err = errno;
        errorText = wxString::Format("IPC client, server response open failed, error %lu (%s)", (unsigned long)err,
                                     errnoText(err));
        return false;
    }
    if (!responseFd.valid() || !trustedFifo(responseFd.get())) {
        errorText = untrustedFifoText(platformPaths.responsePipePath);
        return false;
    }
    // The whole reply shares one 4 s window that starts before the first poll.
    const struct timespec start = monotonicNow();
    struct pollfd first = {responseFd.get(), POLLIN, 0};
    int ready = poll(&first, 1, 4000);
    if (ready == 0) {
        errorText = "IPC client timeout waiting for server...";
        return false;
    }
    // POLLHUP alone counts as ready, so the read loop below sees the end and reports the broken
    // pipe.
    if (ready < 0 || (first.revents & (POLLIN | POLLHUP)) == 0) {
        errorText = "IPC client unknown error";
        return false;
    }

    // A reply written in several pieces is waited for (within the same 4 s)
    // instead of failing after a few empty reads; bytes are decoded once at
    // the end so a character split between two reads survives.
    std::string bytes;
    for (;;) {
        char buffer[512];
        ssize_t n = read(responseFd.get(), buffer, sizeof buffer);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EINTR) {
                long leftMs = 4000 - elapsedMs(start);
                struct pollfd pfd = {responseFd.get(), POLLIN, 0};
                if (leftMs > 0 && poll(&pfd, 1, static_cast<int>(leftMs)) > 0)
                    continue;
                errorText = "IPC client timeout waiting for server...";
                return false;
            }
            errorText = wxString::Format("IPC read failed, error %lu (%s)", (unsigned long)err, errnoText(err));
            return false;
        }
        // The writer closed before the end byte. What came is still appended so the caller can
        // show it.
        if (n == 0) {
            replyText += utf8text::decode(bytes.data(), bytes.size());
            errorText = "Error, IPC pipe was broken before finishing read";
            return false;
        }
        bytes.append(buffer, static_cast<size_t>(n));
        // Only the last byte of each read is checked for the end marker, and that byte is dropped
        // before decoding.
        if (bytes.back() == '\x01') {
            bytes.pop_back();
            replyText += utf8text::decode(bytes.data(), bytes.size());
            return true;
        }
    }
}
