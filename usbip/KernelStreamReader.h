#pragma once

#include "link/ReadAhead.h"

#include <cstddef>
#include <cstdint>

// Reads one attached device's requests off the kernel's socket. A request
// with a little OUT data, or requests the kernel queued back to back, cost
// one receive, not one for each header and each data part.
//
// The wait is a poll for input, not a blocking receive: the answers written
// to the same socket wake every receiver sleeping on it each time the kernel
// takes one (a wake-up and switch for nothing per request), while a poll for
// input sleeps through those.
class KernelStreamReader {
public:
    // Results of read besides 0 and an error number: the peer closed before
    // the first byte, or after some bytes but before the last.
    static constexpr int kClosed = -1;
    static constexpr int kTruncated = -2;

    explicit KernelStreamReader(int fd) : fd_(fd) {}

    // Waits for all n bytes: 0 when they came, else the error number,
    // kClosed or kTruncated. `waitFirst` polls before the first receive, for
    // reads that seldom find their bytes already there (the next request's
    // header); the rest of a request has mostly come with it.
    int read(uint8_t* buffer, size_t n, bool waitFirst);

private:
    // One receive into `into` (up to `room`) once input is there; the count,
    // 0 when the peer closed, or minus the error number.
    long receive(uint8_t* into, size_t room, bool waitFirst);

    int fd_;
    ReadAhead ahead_;
};
