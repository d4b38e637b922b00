#pragma once

#include "link/ByteStream.h"

#include <atomic>

class StopSource;

// The stream of a transport without TLS: the C library's socket calls on
// the transport's descriptor, which it keeps and closes itself.
class PlainStream : public ByteStream {
public:
    static constexpr int kEnobufsRetries = 15;
    static constexpr int kEnobufsRetryDelayMs = 333;

    // closing: the transport's close, which also ends the waits between
    // retries of a receive that lacked buffers.
    PlainStream(const std::atomic<int>& descriptor, int receiveFlags, StopSource& closing);

    int read(void* buffer, int length) override;
    int readSome(void* buffer, int length) override;
    int write(const void* bytes, int length) override;
    int tryWrite(const void* bytes, int length) override;
    int errorNumber(int savedErrno) const override { return savedErrno; }
    // Wakes a send or receive blocked on the socket at once.
    void shutdown() override;

private:
    int receive(void* buffer, int length, int flags);

    const std::atomic<int>& descriptor_;
    const int receiveFlags_;
    StopSource& closing_;
};
