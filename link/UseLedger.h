#pragma once

#include "core/HookAsker.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

// What one connection has asked its server and what the server has bound for
// it: a bind acknowledgement counts only as the answer to a use request (or
// a device password) still awaiting one, once; an unbind acknowledgement
// only for a device bound on this connection, once. Whatever else a server
// sends of them answers nothing and is dropped. Each request keeps who asked
// for it, and its answer gives that back, so the hooks the answer causes take
// the turn of the request that was sent, whoever asked for the device since.
// Any thread.
class UseLedger {
public:
    // Devices awaiting an answer and devices bound, each: far above the
    // ports of any host controller, and still a bound on what a flood of
    // requests keeps.
    static constexpr size_t kMaxDevices = 4096;

    // A use request is about to go: false when one for the device already
    // awaits its answer (or the ledger is full), and then none should go.
    bool askUse(uint32_t address, HookAsker asker);
    // A device password is about to go; the server answers it as a use
    // request. False when the device is bound here or a request for it
    // already awaits its answer (or the ledger is full): the server's answer
    // would bind it a second time, so none should go.
    bool askWithPassword(uint32_t address, HookAsker asker);
    // A release is about to go: a device bound here is from now on given
    // back for this asker.
    void askRelease(uint32_t address, HookAsker asker);
    // A bind acknowledgement: who asked, when it answers a request, which it
    // ends; `bound` (status 1) makes the device bound here for that asker.
    std::optional<HookAsker> answerBind(uint32_t address, bool bound);
    // An unbind acknowledgement: when the device is bound here, who asked
    // for its release (or, when none was asked, for its use); `released` (a
    // status of 0 or more) ends the binding.
    std::optional<HookAsker> answerUnbind(uint32_t address, bool released);
    // True for the first acknowledgement that answered nothing, so that a
    // flood of them makes one log line.
    bool firstUnasked();

private:
    std::mutex mutex_;
    // By device, who asked for the request awaiting its answer; for a bound
    // device, who asked last (for its use or its release).
    std::map<uint32_t, HookAsker> asked_;
    std::map<uint32_t, HookAsker> bound_;
    bool unaskedSeen_ = false;
};
