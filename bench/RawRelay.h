#pragma once

#include "EchoPeer.h"

#include "core/UniqueFd.h"

#include <memory>
#include <string>
#include <thread>

// The baseline the bridge is measured against: the same kinds of sockets and
// threads with no translation. The "kernel" talks on one end of a UNIX socket
// pair; one thread per direction copies bytes between the pair's other end
// and a TCP loopback connection, at whose far end an EchoPeer answers.
class RawRelay {
public:
    RawRelay() = default;
    // Shuts every socket down and joins every thread.
    ~RawRelay();
    RawRelay(const RawRelay&) = delete;
    RawRelay& operator=(const RawRelay&) = delete;

    bool start(std::string& error);
    // The kernel's end; the relay keeps it.
    int kernelSocket() const { return kernel_.get(); }

private:
    static void copy(int from, int to);

    UniqueFd kernel_;
    UniqueFd relayUnix_;
    UniqueFd relayTcp_;
    std::unique_ptr<EchoPeer> peer_;
    std::thread toPeer_;
    std::thread toKernel_;
};
