/*
 * Emulates a client's control FIFO pair inside a Sandbox. The constructor creates both FIFOs
 * through the sandbox and opens the request FIFO without blocking for reading. serve collects the
 * request until its writer closes, reopens the request FIFO for the next caller, then opens the
 * response FIFO for writing, retrying while no reader has it open, and writes the reply with a
 * trailing 0x01. One deadline covers all of these waits.
 */
#include "FifoResponder.h"
#include "Sandbox.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace sandbox {

namespace {

// Clamped at 0 because a negative poll timeout would wait forever; a deadline already 30 ms past
// gives 0.
int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

FifoResponder::FifoResponder(Sandbox& sandbox, std::string requestPath, std::string responsePath)
    : sandbox_(sandbox), requestPath_(std::move(requestPath)), responsePath_(std::move(responsePath))
{
    sandbox_.makeFifo(requestPath_);
    sandbox_.makeFifo(responsePath_);
    // Opened here so a request written before the first serve finds a reader.
    openRequest();
}

void FifoResponder::openRequest()
{
    // A fresh descriptor per request: once a writer has come and gone the
    // old one reports hang-up for good.
    request_ = sandbox_.openFile(requestPath_, O_RDONLY | O_NONBLOCK);
    if (!request_)
        throw std::runtime_error("open " + requestPath_ + ": " + std::strerror(errno));
}

bool FifoResponder::requestPending() const
{
    pollfd fd{request_.get(), POLLIN, 0};
    // A writer that has already written and closed can show as POLLHUP, and that still counts as a
    // pending request.
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
}

std::optional<std::string> FifoResponder::serve(const std::string& reply, std::chrono::milliseconds timeout)
{
    // The timeout is scaled once, and every wait below shares the resulting deadline.
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(timeout);
    std::string request;
    char buffer[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        pollfd fd{request_.get(), POLLIN, 0};
        // With no writer yet, poll waits for one; an interrupted poll is retried with the time
        // left.
        const int ready = ::poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        // The descriptor is non-blocking: 0 means every writer closed, which ends the request, and
        // EAGAIN means a writer still holds it open, so the loop polls again.
        const ssize_t n = ::read(request_.get(), buffer, sizeof buffer);
        if (n > 0) {
            request.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Any other read error also ends reading, with the text collected so far.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    // Replaced before the reply is written, so a client that writes its next request right after
    // the reply finds a reader.
    openRequest();

    // The client opens the response FIFO only after it closed the request.
    UniqueFd response;
    for (;;) {
        // A non-blocking write open of a FIFO fails with ENXIO while no reader has it; that case
        // is retried every 2 ms until the deadline, and any other error stops at once.
        response = sandbox_.openFile(responsePath_, O_WRONLY | O_NONBLOCK);
        if (response || errno != ENXIO || remainingMs(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!response)
        return std::nullopt;
    const std::string message = reply + '\x01';
    size_t done = 0;
    while (done < message.size()) {
        // A write may take only part of the message; EAGAIN means the pipe is full, so it waits
        // for POLLOUT within the deadline.
        const ssize_t n = ::write(response.get(), message.data() + done, message.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return std::nullopt;
        pollfd fd{response.get(), POLLOUT, 0};
        if (::poll(&fd, 1, remainingMs(deadline)) <= 0)
            return std::nullopt;
    }
    // The request is returned only once the whole reply and its 0x01 marker were written; a
    // timeout before that loses it.
    return request;
}

} // namespace sandbox
