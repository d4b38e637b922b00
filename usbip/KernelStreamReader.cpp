#include "usbip/KernelStreamReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

size_t KernelStreamReader::take(uint8_t* buffer, size_t n)
{
    const size_t taken = std::min(n, aheadEnd_ - aheadBegin_);
    if (taken != 0) {
        std::memcpy(buffer, ahead_.data() + aheadBegin_, taken);
        aheadBegin_ += taken;
    }
    return taken;
}

long KernelStreamReader::receive(uint8_t* into, size_t room, bool waitFirst)
{
    for (bool wait = waitFirst;; wait = true) {
        if (wait) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return -errno;
        }
        ssize_t got = recv(fd_, into, room, MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
    }
}

int KernelStreamReader::read(uint8_t* buffer, size_t n, bool waitFirst)
{
    size_t done = take(buffer, n);
    for (bool wait = waitFirst; done < n; wait = false) {
        const size_t wanted = n - done;
        // Less than the read-ahead holds goes through it; more goes straight
        // to its place.
        const bool ahead = wanted < kAheadSize;
        const long got = ahead ? receive(ahead_.data(), kAheadSize, wait) : receive(buffer + done, wanted, wait);
        if (got < 0)
            return static_cast<int>(-got);
        if (got == 0)
            return done == 0 ? kClosed : kTruncated;
        if (ahead) {
            aheadBegin_ = 0;
            aheadEnd_ = static_cast<size_t>(got);
            done += take(buffer + done, wanted);
        } else {
            done += static_cast<size_t>(got);
        }
    }
    return 0;
}
