#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The kernel's side of one attached device, driven hard: streams of bulk
// URBs with a fixed number in flight, and single interrupt round trips. It
// speaks USB/IP on any stream socket, so the same traffic can go through the
// bridge or through a plain relay. Every wait is bounded by `patience`.
class UrbPump {
public:
    UrbPump(int fd, uint32_t devid, std::chrono::milliseconds patience = std::chrono::seconds(5));

    // `count` URBs of `size` bytes to endpoint `ep`, at most `inFlight`
    // outstanding. OUT sends `data` (count * size bytes); IN collects what
    // comes back into `data`, resized to the bytes received. The time from
    // the first submit to the last answer, or none (see error()).
    std::optional<std::chrono::nanoseconds> bulkOut(uint8_t ep, unsigned count, size_t size, unsigned inFlight,
                                                    const std::vector<uint8_t>& data);
    std::optional<std::chrono::nanoseconds> bulkIn(uint8_t ep, unsigned count, size_t size, unsigned inFlight,
                                                   std::vector<uint8_t>& data);

    // An interrupt OUT of `packet` to `ep`, then an interrupt IN of as many
    // bytes from it, which must bring the packet back. The time from the OUT
    // submit to the IN answer.
    std::optional<std::chrono::nanoseconds> interruptRoundTrip(uint8_t ep, const std::vector<uint8_t>& packet);

    const std::string& error() const { return error_; }
    // URBs submitted so far.
    uint32_t submitted() const { return nextSeqnum_ - 1; }

private:
    std::optional<std::chrono::nanoseconds> bulk(bool in, uint8_t ep, unsigned count, size_t size, unsigned inFlight,
                                                 const std::vector<uint8_t>* outData, std::vector<uint8_t>* inData);
    bool submit(bool in, uint8_t ep, size_t length, const uint8_t* data);
    // One RET_SUBMIT of `seqnum`; IN data goes to `into` (at most `room`).
    std::optional<size_t> answer(uint32_t seqnum, bool in, uint8_t* into, size_t room);
    bool sendAll(const uint8_t* bytes, size_t n);
    bool readAll(uint8_t* bytes, size_t n);
    bool fail(const std::string& why);

    int fd_;
    uint32_t devid_;
    std::chrono::milliseconds patience_;
    uint32_t nextSeqnum_ = 1;
    std::string error_;
};
