#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

// What one connection has asked its server and what the server has bound for
// it: a bind acknowledgement counts only as the answer to a use request (or
// a device password) still awaiting one, once; an unbind acknowledgement
// only for a device bound on this connection, once. Whatever else a server
// sends of them answers nothing and is dropped. Who asked is the device
// owner's to know. Any thread.
class UseLedger {
public:
    // Devices awaiting an answer and devices bound, each: far above the
    // ports of any host controller, and still a bound on what a flood of
    // requests keeps.
    static constexpr size_t kMaxDevices = 4096;

    // A use request is about to go: false when one for the device already
    // awaits its answer (or the ledger is full), and then none should go.
    bool askUse(uint32_t address);
    // A device password is about to go; the server answers it as a use
    // request. False when the device is bound here or a request for it
    // already awaits its answer (or the ledger is full): the server's answer
    // would bind it a second time, so none should go.
    bool askWithPassword(uint32_t address);
    // A bind acknowledgement: true when it answers a request, which it
    // ends; `bound` (status 1) makes the device bound here.
    bool answerBind(uint32_t address, bool bound);
    // An unbind acknowledgement: true when the device is bound here;
    // `released` (a status of 0 or more) ends the binding.
    bool answerUnbind(uint32_t address, bool released);
    // True for the first acknowledgement that answered nothing, so that a
    // flood of them makes one log line.
    bool firstUnasked();

private:
    std::mutex mutex_;
    std::set<uint32_t> asked_;
    std::set<uint32_t> bound_;
    bool unaskedSeen_ = false;
};
