/*
 * Stands in for the system log socket. The constructor binds a Unix datagram socket and starts a
 * thread that receives each datagram as one record, trims it and appends it to `records_` under
 * `mutex_`, notifying `changed_`. `waitFor` scans the records in arrival order and sleeps on that
 * condition until a match or the deadline. The destructor writes to a wake pipe so the blocked
 * `poll` returns before the join.
 */
#include "SyslogListener.h"

#include "LiteralRegex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sandbox {

SyslogListener::SyslogListener(const std::string& bindPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` also needs room for the terminating zero, so the path must be at least one byte
    // shorter than the field.
    if (bindPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("system log path too long: " + bindPath);
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);

    // A datagram socket keeps message boundaries, so one `recv` returns exactly one `syslog(3)`
    // record.
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_)
        throw std::runtime_error("system log socket: " + std::string(std::strerror(errno)));
    // `bind` creates the socket file and fails when something already exists at that path.
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind " + bindPath + ": " + std::strerror(errno));
    // Programs run as another user must be able to send to it.
    if (::chmod(bindPath.c_str(), 0666) != 0)
        throw std::runtime_error("chmod " + bindPath + ": " + std::strerror(errno));

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    wakeRead_.reset(wake[0]);
    wakeWrite_.reset(wake[1]);
    receiver_ = std::thread(&SyslogListener::receiveLoop, this);
}

SyslogListener::~SyslogListener()
{
    char byte = 0;
    (void)!::write(wakeWrite_.get(), &byte, 1);
    receiver_.join();
}

void SyslogListener::receiveLoop()
{
    char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        // `MSG_DONTWAIT` keeps a readiness that turns out empty from blocking the thread. Failed
        // and empty receives are skipped, and a datagram over 8192 bytes is cut to the buffer.
        ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        std::string record(buffer, static_cast<size_t>(n));
        // Trailing newlines and zero bytes are dropped, e.g. "<14>app: hi\n" becomes "<14>app:
        // hi".
        while (!record.empty() && (record.back() == '\n' || record.back() == '\0'))
            record.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
        changed_.notify_all();
    }
}

std::vector<std::string> SyslogListener::records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// The caller must hold `mutex_`; the first match in arrival order wins.
std::optional<std::string> SyslogListener::find(const std::regex& pattern) const
{
    for (const auto& record : records_)
        if (std::regex_search(record, pattern))
            return record;
    return std::nullopt;
}

// The deadline uses the given time-out as it is.
std::optional<std::string> SyslogListener::waitFor(const std::regex& pattern, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (auto record = find(pattern))
            return record;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            return find(pattern);
    }
}

std::optional<std::string> SyslogListener::waitFor(const std::string& contains, std::chrono::milliseconds timeout) const
{
    return waitFor(literalRegex(contains), timeout);
}

int SyslogListener::severity(const std::string& record)
{
    static const std::regex priority(R"(^<(\d{1,3})>)");
    std::smatch match;
    if (!std::regex_search(record, match, priority))
        return -1;
    // The priority is facility times 8 plus severity, so the low three bits give the severity:
    // "<30>" yields 30 & 7 = 6.
    return std::stoi(match[1].str()) & 7;
}

} // namespace sandbox
