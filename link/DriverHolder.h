#pragma once

#include "link/MessageHeader.h"

#include <atomic>
#include <cstdint>

// What a protocol handler hands server answers to: the USB/IP driver, which
// sits above the link and implements this.
class DriverSink {
public:
    // Any thread; the sink takes the message.
    virtual void driverTxPut(MessagePtr message, uint16_t connectionId) = 0;
    // A transfer's answer, from a thread that holds none of the sink's locks,
    // which may hand it to the kernel itself.
    virtual void driverAnswerPut(MessagePtr message, uint16_t connectionId) = 0;
    // A compact isochronous answer, unpacked by the sink into the full form.
    virtual void compactIsoAnswerPut(MessagePtr message, uint16_t connectionId) = 0;
    // Called by a protocol handler before it gives a device back.
    virtual void notifyStopUsingDevice(uint32_t address, uint16_t connectionId) = 0;

protected:
    ~DriverSink() = default;
};

// Where protocol-handler threads find the application's client driver: the
// main thread makes it on first use while those threads already run, and
// deletes it only after every connection has closed.
using DriverHolder = std::atomic<DriverSink*>;
