#pragma once

namespace simserver {

// Owns one file descriptor and closes it once.
class SimFd {
public:
    SimFd() = default;
    explicit SimFd(int fd) : fd_(fd) {}
    ~SimFd();
    SimFd(SimFd&& other) noexcept;
    SimFd& operator=(SimFd&& other) noexcept;
    SimFd(const SimFd&) = delete;
    SimFd& operator=(const SimFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace simserver
