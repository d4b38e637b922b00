#pragma once

#include "SimFd.h"
#include "SimUsbDevice.h"
#include "SimUsbfsCodec.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct usbdevfs_urb;

namespace simserver {

// A real USB device of this machine served through usbfs: its own
// descriptors, its kernel drivers detached and its interfaces claimed, every
// transfer request submitted as a URB and answered when a reaper thread
// reaps it. Configuration and alternate-setting changes and halt clears go
// through their usbfs calls. Every URB is reaped (or killed with the file)
// before its memory goes; the device is not handed back to kernel drivers.
class SimPassthroughDevice : public SimUsbDevice {
public:
    // URBs in flight at once; requests beyond fail with -EBUSY.
    static constexpr size_t kMaxInFlight = 512;

    // Opens /dev/bus/usb/BUS/DEV; nullptr with why when that fails.
    static std::shared_ptr<SimPassthroughDevice> open(unsigned bus, unsigned device, std::string& why);
    ~SimPassthroughDevice() override;

    using SimUsbDevice::handle;
    void handle(const SimMessage& request, SimAnswerList& answers) override;
    void reset() override;
    void setAnswerSink(AnswerSink sink) override;
    uint8_t speedCode() const override { return speedCode_; }
    std::vector<uint8_t> deviceDescriptor() const override { return device_; }
    std::vector<uint8_t> configurationDescriptor() const override;

    size_t inFlight() const;

protected:
    // Requests never reach the emulation hooks of the base class.
    std::vector<uint8_t> interfaceDescriptors() const override;
    std::optional<Completion> transferOut(uint8_t, const uint8_t*, size_t) override { return std::nullopt; }
    std::optional<Completion> transferIn(uint8_t, uint32_t, std::vector<uint8_t>&) override { return std::nullopt; }

private:
    struct Urb;

    SimPassthroughDevice(Identity identity, SimFd fd, std::vector<uint8_t> device,
                         std::vector<std::vector<uint8_t>> configurations, uint8_t speedCode);
    bool start(std::string& why);

    // One of the requests isStandardHandledHere() picks, done through usbfs.
    SimMessage standardControl(const SimMessage& message, const SimUsbfsCodec::Request& r);
    int setConfiguration(uint8_t value);
    int32_t clearHalt(uint8_t endpoint);
    static bool isStandardHandledHere(const SimUsbfsCodec::Request& r);
    void waitControlIdle();
    void claim(uint8_t configurationValue);
    SimMessage submit(const SimMessage& message, const SimUsbfsCodec::Request& r, bool& answered);
    // Discards the URBs the filter picks and waits (bounded) until they are reaped.
    void discard(bool everyEndpoint, uint8_t endpoint, bool dropAnswers);
    void reaperLoop();
    void complete(Urb* urb);
    void failAll(int32_t status);
    static SimMessage failure(const SimMessage& message, const SimUsbfsCodec::Request& r, int32_t status);
    // The answer of a control or isochronous URB.
    SimMessage answer(const Urb& urb, bool cancelled) const;
    static bool isBulk(const SimUsbfsCodec::Request& r);
    // Makes a bulk or interrupt URB's buffer its answer's frame.
    void finishBulk(Urb& urb, bool cancelled) const;

    SimFd fd_;
    SimFd wake_;
    std::vector<uint8_t> device_;
    std::vector<std::vector<uint8_t>> configurations_;
    uint8_t speedCode_ = kHighSpeed;
    uint8_t configuration_ = 0;          // value in force; server thread only
    std::vector<uint8_t> claimed_;       // interface numbers; server thread only

    mutable std::mutex mutex_;           // inFlight_, gone_, URB flags
    std::condition_variable reaped_;
    std::map<Urb*, std::unique_ptr<Urb>> inFlight_;
    std::vector<std::vector<uint8_t>> spare_;   // URB buffers for reuse
    bool gone_ = false;
    bool stopping_ = false;

    std::mutex sinkMutex_;               // held while an answer is sent
    AnswerSink sink_;
    SimAnswerList sent_;                 // under sinkMutex_

    std::thread reaper_;
};

}  // namespace simserver
