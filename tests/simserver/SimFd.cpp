/*
 * Closes the owned descriptor on destruction or reset; a move sets the source to -1, so only one
 * object closes it.
 */
#include "SimFd.h"

#include <unistd.h>

namespace simserver {

SimFd::~SimFd()
{
    reset();
}

SimFd::SimFd(SimFd&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

SimFd& SimFd::operator=(SimFd&& other) noexcept
{
    if (this != &other) {
        reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

void SimFd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace simserver
