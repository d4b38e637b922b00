#pragma once

#include "UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

// A datagram socket standing in for the system log: every record that
// syslog(3) sends to it is kept as one line ("<priority>timestamp ident: text").
class SyslogListener {
public:
    // Binds at bindPath and makes the socket usable by every user.
    explicit SyslogListener(const std::string& bindPath);
    ~SyslogListener();

    SyslogListener(const SyslogListener&) = delete;
    SyslogListener& operator=(const SyslogListener&) = delete;

    std::vector<std::string> records() const;
    std::optional<std::string> waitFor(const std::regex& pattern, std::chrono::milliseconds timeout) const;
    std::optional<std::string> waitFor(const std::string& contains, std::chrono::milliseconds timeout) const;

    // The severity (0 emergency .. 7 debug) of a record, or -1 when it has no priority field.
    static int severity(const std::string& record);

private:
    void receiveLoop();
    std::optional<std::string> find(const std::regex& pattern) const;

    UniqueFd socket_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> records_;
    std::thread receiver_;
};

} // namespace sandbox
