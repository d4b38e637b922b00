/*
 * Plays the kernel's side on a USB/IP socket. submit() numbers each URB from nextSeqnum_ and
 * writes the header and any OUT data. answer() reads one RET_SUBMIT and requires the expected
 * seqnum, zero status and a length within room. bulk() submits from a sender thread limited by an
 * in-flight window while the calling thread reads answers in order. interruptRoundTrip() does one
 * OUT then one IN in series, and fail() keeps the first reason for error().
 */
#include "UrbPump.h"

#include "BoundedIo.h"
#include "ThreadLedger.h"

#include "usbip/UsbipHeader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

UrbPump::UrbPump(int fd, uint32_t devid, std::chrono::milliseconds patience)
    : fd_(fd), devid_(devid), patience_(patience)
{
}

bool UrbPump::fail(const std::string& why)
{
    // Only the first reason is kept, so errors that follow from it do not hide the cause.
    if (error_.empty())
        error_ = why;
    return false;
}

namespace {

// Waits for the socket to become ready until the deadline; false when it did not.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // Whole milliseconds left; once the deadline has passed, no poll is made.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // Hangup or error counts as ready, so the next recv reports it at once instead of waiting out
    // the deadline.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool UrbPump::sendAll(const uint8_t* bytes, size_t n)
{
    return kernelside::sendAll(fd_, bytes, n, patience_);
}

// Non-blocking first: while data flows, a read costs no extra poll.
bool UrbPump::readAll(uint8_t* bytes, size_t n)
{
    // One deadline covers all n bytes, not each partial read.
    const auto deadline = Clock::now() + patience_;
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::recv(fd_, bytes + done, n - done, MSG_DONTWAIT);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // Only a would-block leads to a poll; a closed socket (recv 0) or any other error returns
        // false.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLIN, deadline))
            continue;
        return false;
    }
    return true;
}

bool UrbPump::submit(bool in, uint8_t ep, size_t length, const uint8_t* data)
{
    UsbipHeader h;
    h.command = USBIP_CMD_SUBMIT;
    // Seqnums start at 1 and rise by one per submit, which lets answers be matched in submit
    // order.
    h.seqnum = nextSeqnum_++;
    h.devid = devid_;
    h.direction = in ? USBIP_DIR_IN : USBIP_DIR_OUT;
    h.ep = ep;
    h.transferBufferLength = static_cast<int32_t>(length);
    const auto header = buildUsbipHeader(h);
    // The header is sent first; OUT data follows only if it went through, and IN submits carry
    // none.
    return sendAll(header.data(), header.size()) && (in || sendAll(data, length));
}

std::optional<size_t> UrbPump::answer(uint32_t seqnum, bool in, uint8_t* into, size_t room)
{
    uint8_t raw[kUsbipHeaderSize];
    if (!readAll(raw, sizeof raw)) {
        fail("no answer to URB " + std::to_string(seqnum) + " in time");
        return std::nullopt;
    }
    const std::optional<UsbipHeader> h = parseUsbipHeader(raw, sizeof raw);
    // Answers must arrive in submit order; any other seqnum counts as out of step.
    if (!h || h->command != USBIP_RET_SUBMIT || h->seqnum != seqnum) {
        fail("answer out of step, waiting for URB " + std::to_string(seqnum));
        return std::nullopt;
    }
    if (h->status() != 0) {
        fail("URB " + std::to_string(seqnum) + " failed with status " + std::to_string(h->status()));
        return std::nullopt;
    }
    const int32_t length = h->actualLength();
    // For example, a 64 KiB IN answered with length 70000 fails here.
    if (length < 0 || static_cast<size_t>(length) > room) {
        fail("URB " + std::to_string(seqnum) + " answered with length " + std::to_string(length));
        return std::nullopt;
    }
    // OUT answers carry no data after the header, so only the header is read.
    if (in && length > 0 && !readAll(into, static_cast<size_t>(length))) {
        fail("IN data of URB " + std::to_string(seqnum) + " cut short");
        return std::nullopt;
    }
    return static_cast<size_t>(length);
}

std::optional<std::chrono::nanoseconds> UrbPump::bulkOut(uint8_t ep, unsigned count, size_t size,
                                                         unsigned inFlight, const std::vector<uint8_t>& data)
{
    if (data.size() != count * size) {
        fail("OUT data does not fill the URBs");
        return std::nullopt;
    }
    return bulk(false, ep, count, size, inFlight, &data, nullptr);
}

std::optional<std::chrono::nanoseconds> UrbPump::bulkIn(uint8_t ep, unsigned count, size_t size, unsigned inFlight,
                                                        std::vector<uint8_t>& data)
{
    return bulk(true, ep, count, size, inFlight, nullptr, &data);
}

std::optional<std::chrono::nanoseconds> UrbPump::bulk(bool in, uint8_t ep, unsigned count, size_t size,
                                                      unsigned inFlight, const std::vector<uint8_t>* outData,
                                                      std::vector<uint8_t>* inData)
{
    // With zero in flight the sender could never submit and would only time out.
    if (count == 0 || inFlight == 0) {
        fail("nothing to submit");
        return std::nullopt;
    }
    // Captured before the sender starts, so answers are expected at first, first+1 and so on.
    const uint32_t first = nextSeqnum_;
    // Sized for the most that could return; trimmed to the bytes received at the end.
    if (inData)
        inData->assign(count * size, 0);

    std::mutex mutex;
    std::condition_variable freed;
    unsigned answered = 0;
    bool stop = false;
    std::string sendError;

    const auto started = Clock::now();
    // The submits go from a thread of their own, as the kernel queues URBs
    // while it takes answers.
    std::thread sender([&] {
        ThreadLedger::nameThisThread("kernel-pump");
        for (unsigned i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Submit i waits until fewer than inFlight URBs are unanswered. With inFlight 8,
                // submit 8 waits for the first answer (8 - 1 = 7 < 8). A wait with no answer for
                // patience_ fails.
                if (!freed.wait_for(lock, patience_, [&] { return stop || i - answered < inFlight; })) {
                    sendError = "no URB was answered in time";
                    return;
                }
                // Set by the reader when it finishes or breaks off; the sender then submits
                // nothing more.
                if (stop)
                    return;
            }
            // Sends outside the lock, so the reader can record answers meanwhile.
            if (!submit(in, ep, size, in ? nullptr : outData->data() + i * size)) {
                sendError = "the socket did not take URB " + std::to_string(i);
                return;
            }
        }
    });

    bool ok = true;
    size_t got = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Each IN answer's data lands right after the previous answer's, so short answers pack
        // together; each is limited to size bytes.
        std::optional<size_t> n = answer(first + i, in, in ? inData->data() + got : nullptr, size);
        if (!n) {
            ok = false;
            break;
        }
        got += *n;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++answered;
        }
        freed.notify_one();
    }
    // Timed at the last answer, before the sender thread is joined.
    const auto elapsed = Clock::now() - started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Wakes a sender still waiting on the window after the reader broke off, so the join below
        // returns.
        stop = true;
    }
    freed.notify_one();
    sender.join();
    // sendError is written only by the sender and read here after the join.
    if (!sendError.empty())
        fail(sendError);
    if (!ok || !sendError.empty())
        return std::nullopt;
    if (inData)
        inData->resize(got);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::optional<std::chrono::nanoseconds> UrbPump::interruptRoundTrip(uint8_t ep, const std::vector<uint8_t>& packet)
{
    std::vector<uint8_t> back(packet.size());
    const auto started = Clock::now();
    // Read before submit() advances it.
    uint32_t seqnum = nextSeqnum_;
    if (!submit(false, ep, packet.size(), packet.data())) {
        fail("the socket did not take the interrupt OUT");
        return std::nullopt;
    }
    // The OUT answer's length must not exceed the packet size.
    if (!answer(seqnum, false, nullptr, packet.size()))
        return std::nullopt;
    seqnum = nextSeqnum_;
    if (!submit(true, ep, packet.size(), nullptr)) {
        fail("the socket did not take the interrupt IN");
        return std::nullopt;
    }
    std::optional<size_t> n = answer(seqnum, true, back.data(), back.size());
    // Covers both submits and both answers.
    const auto elapsed = Clock::now() - started;
    if (!n)
        return std::nullopt;
    // The IN must return exactly the packet's bytes.
    if (*n != packet.size() || std::memcmp(back.data(), packet.data(), packet.size()) != 0) {
        fail("the interrupt IN did not bring the packet back");
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}
