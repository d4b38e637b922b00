#pragma once

#include "ByteFifo.h"

#include "core/UniqueFd.h"

#include <cstdint>
#include <map>
#include <thread>

// The far end of the plain relay: answers each USB/IP submit as the loopback
// device would (OUT data is kept per endpoint, IN takes it back in order), with
// nothing in between to translate. Ends when its socket is shut down.
class EchoPeer {
public:
    // Takes the socket and starts answering on it.
    explicit EchoPeer(UniqueFd socket);
    ~EchoPeer();
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

private:
    void run();

    UniqueFd socket_;
    std::map<uint32_t, ByteFifo> kept_;  // the peer thread's only
    std::thread thread_;
};
