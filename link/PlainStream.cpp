#include "link/PlainStream.h"

#include "core/StopSource.h"

#include <wx/log.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// A pause that ends early, and true, when the close comes; without a stop
// descriptor (none to be had) it is a plain pause.
bool closedWithin(StopSource& closing, int ms)
{
    pollfd p{closing.descriptor(), POLLIN, 0};
    return ::poll(&p, p.fd >= 0 ? 1 : 0, ms) > 0;
}

}  // namespace

PlainStream::PlainStream(const std::atomic<int>& descriptor, int receiveFlags, StopSource& closing)
    : descriptor_(descriptor),
      receiveFlags_(receiveFlags),
      closing_(closing)
{
}

int PlainStream::read(void* buffer, int length)
{
    return receive(buffer, length, receiveFlags_);
}

int PlainStream::readSome(void* buffer, int length)
{
    return receive(buffer, length, 0);
}

int PlainStream::receive(void* buffer, int length, int flags)
{
    for (int failures = 0;; ++failures) {
        const ssize_t r = ::recv(descriptor_.load(std::memory_order_relaxed), buffer, static_cast<size_t>(length),
                                 flags);
        if (r != -1)
            return static_cast<int>(r);
        if (errno != ENOBUFS || failures == kEnobufsRetries)
            return -1;
        // The pause between retries ends with the close, as the socket's
        // shutdown would have ended the receive itself.
        if (closedWithin(closing_, kEnobufsRetryDelayMs)) {
            errno = 0;
            return 0;
        }
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

int PlainStream::write(const void* bytes, int length)
{
    return static_cast<int>(
        ::send(descriptor_.load(std::memory_order_relaxed), bytes, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int PlainStream::tryWrite(const void* bytes, int length)
{
    for (;;) {
        const ssize_t r = ::send(descriptor_.load(std::memory_order_relaxed), bytes, static_cast<size_t>(length),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        return static_cast<int>(r);
    }
}

void PlainStream::shutdown()
{
    const int fd = descriptor_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}
