/*
 * Runs one thread that serves USB/IP submits on a socket until a read, send or check fails. Each
 * submit's header is parsed, and a RET_SUBMIT is built from a copy of it. The data goes through a
 * ByteFifo per endpoint: OUT payloads are appended, and IN requests take up to the requested
 * length. The destructor shuts the socket down so the thread's blocking recv returns and the
 * thread can be joined.
 */
#include "EchoPeer.h"

#include "ThreadLedger.h"

#include "usbip/UsbipHeader.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace {

// False on error, or when the peer closes (recv returns 0) before all n bytes arrive.
bool readAll(int fd, uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd, bytes + done, n - done, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const uint8_t* bytes, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a send on a closed connection into an error return instead of
        // SIGPIPE.
        ssize_t r = ::send(fd, bytes + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The most one submit may carry here; a longer one ends the peer.
constexpr int32_t kLargestTransfer = 16 * 1024 * 1024;

}  // namespace

EchoPeer::EchoPeer(UniqueFd socket) : socket_(std::move(socket))
{
    thread_ = std::thread(&EchoPeer::run, this);
}

EchoPeer::~EchoPeer()
{
    shutdown(socket_.get(), SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
}

void EchoPeer::run()
{
    ThreadLedger::nameThisThread("relay-peer");
    const int fd = socket_.get();
    std::vector<uint8_t> data;
    for (;;) {
        uint8_t raw[kUsbipHeaderSize];
        if (!readAll(fd, raw, sizeof raw))
            return;
        std::optional<UsbipHeader> h = parseUsbipHeader(raw, sizeof raw);
        // Anything other than a submit with a length from 0 to 16 MiB ends the thread.
        if (!h || h->command != USBIP_CMD_SUBMIT || h->transferBufferLength < 0 ||
            h->transferBufferLength > kLargestTransfer)
            return;
        const size_t length = static_cast<size_t>(h->transferBufferLength);
        // operator[] creates an empty fifo for an endpoint not seen before, so an IN before any
        // OUT is answered with 0 bytes.
        ByteFifo& fifo = kept_[h->ep];
        UsbipHeader ret = *h;
        ret.command = USBIP_RET_SUBMIT;
        ret.transferFlags = 0;  // status
        ret.startFrame = 0;
        ret.numberOfPackets = 0;
        ret.interval = 0;  // error count
        ret.setup = {};
        if (h->direction == USBIP_DIR_OUT) {
            data.resize(length);
            if (!readAll(fd, data.data(), length))
                return;
            fifo.put(data.data(), length);
            // An OUT answer reports its whole length as taken.
            ret.transferBufferLength = static_cast<int32_t>(length);
            const auto header = buildUsbipHeader(ret);
            if (!sendAll(fd, header.data(), header.size()))
                return;
        } else {
            data.resize(length);
            // An IN answer carries only what the fifo holds; for example, 64 KiB asked with 10
            // bytes kept answers length 10 followed by those 10 bytes.
            const size_t n = fifo.take(data.data(), length);
            ret.transferBufferLength = static_cast<int32_t>(n);
            const auto header = buildUsbipHeader(ret);
            if (!sendAll(fd, header.data(), header.size()) || !sendAll(fd, data.data(), n))
                return;
        }
    }
}
