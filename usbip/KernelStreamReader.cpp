/*
 * Fills a caller's buffer from the kernel's stream socket: small reads go through the read-ahead
 * block, large ones straight into place. read first drains what the read-ahead already holds, then
 * loops on receive until all n bytes are in. receive polls for input when asked, then takes
 * whatever is there without blocking, retrying on interrupts or an empty socket.
 */
#include "usbip/KernelStreamReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

long KernelStreamReader::receive(uint8_t* into, size_t room, bool waitFirst)
{
    // Once a receive finds nothing, every later pass polls before receiving again.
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
    size_t done = ahead_.take(buffer, n);
    for (bool wait = waitFirst; done < n; wait = false) {
        const size_t wanted = n - done;
        // Less than the read-ahead holds goes through it; more goes straight
        // to its place.
        const bool ahead = wanted < ReadAhead::kSize;
        const long got = ahead ? receive(ahead_.room(), ReadAhead::kSize, wait) : receive(buffer + done, wanted, wait);
        if (got < 0)
            return static_cast<int>(-got);
        if (got == 0)
            return done == 0 ? kClosed : kTruncated;
        if (ahead) {
            ahead_.filled(static_cast<size_t>(got));
            // A receive may bring more than this request wants; the rest stays for the next read.
            done += ahead_.take(buffer + done, wanted);
        } else {
            done += static_cast<size_t>(got);
        }
    }
    return 0;
}
