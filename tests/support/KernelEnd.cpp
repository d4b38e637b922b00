/*
 * Plays the kernel side of a USB/IP stream in tests. It builds submit headers, writes a header and
 * its data in full, and reads exact byte counts under one deadline. readHeader builds on read,
 * while sawEnd uses poll and a one-byte receive to tell whether the other side closed.
 */
#include "KernelEnd.h"

#include <poll.h>
#include <sys/socket.h>

UsbipHeader submitHeader(uint32_t seqnum, uint8_t slot, uint32_t direction, uint32_t ep, int32_t length,
                         std::array<uint8_t, 8> setup)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    h.seqnum = seqnum;
    // devid is set to the slot number alone.
    h.devid = slot;
    h.direction = direction;
    h.ep = ep;
    h.transferBufferLength = length;
    h.setup = setup;
    return h;
}

namespace {

bool sendWhole(int fd, const uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
        ssize_t r = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool KernelEnd::write(const UsbipHeader& h, const std::vector<uint8_t>& data) const
{
    const auto bytes = buildUsbipHeader(h);
    // Header first, then data; && skips the data if the header send fails, and empty data sends
    // nothing.
    return sendWhole(fd.get(), bytes.data(), bytes.size()) && sendWhole(fd.get(), data.data(), data.size());
}

std::optional<std::vector<uint8_t>> KernelEnd::read(size_t n, std::chrono::milliseconds timeout) const
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    // One deadline covers the whole read, so several partial receives share the timeout instead of
    // each getting it afresh.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        ssize_t r = recv(fd.get(), out.data() + got, n - got, 0);
        // A return of 0 means the peer closed before n bytes came.
        if (r <= 0)
            return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

std::optional<UsbipHeader> KernelEnd::readHeader(std::chrono::milliseconds timeout) const
{
    auto bytes = read(USBIP_HEADER_SIZE, timeout);
    if (!bytes)
        return std::nullopt;
    return parseUsbipHeader(bytes->data(), bytes->size());
}

bool KernelEnd::sawEnd(std::chrono::milliseconds timeout) const
{
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout or a poll error counts as no end seen.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    uint8_t b;
    // Readable with recv returning 0 means end of stream. If a byte arrives instead, it is
    // consumed and the result is false.
    return recv(fd.get(), &b, 1, MSG_DONTWAIT) == 0;
}
