#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The server can only cancel a whole endpoint, and it ends every transfer
// queued there. When the kernel unlinks one request, the requests of that
// endpoint it did not unlink and that the server ended without moving any
// data are sent again, in the kernel's order; the kernel's new requests for
// the endpoint wait until every request that was with the server at the
// cancel has its answer, so the endpoint keeps the kernel's order. Pure: the
// driver calls it under its lock of pending requests and does the sending.
class EndpointRequeue {
public:
    // Requests waiting their turn on one endpoint; beyond it the driver
    // refuses the kernel's new requests for it.
    static constexpr size_t kMaxWaiting = 4096;
    // A server that never answers what its cancel ended holds the endpoint's
    // queue this long after the last cancel, no longer.
    static constexpr std::chrono::seconds kMaxWait{10};
    using Clock = std::chrono::steady_clock;

    struct Endpoint {
        const void* device = nullptr;  // the device's stream
        uint32_t endpoint = 0;         // endpoint number, bit 7 for IN
        bool operator<(const Endpoint& o) const
        {
            return device != o.device ? device < o.device : endpoint < o.endpoint;
        }
    };

    // A request as the driver knows it: its place in the kernel's order and
    // its seqnum.
    struct Request {
        uint64_t order = 0;
        uint32_t seqnum = 0;
    };

    // A cancel of the endpoint went to the server while these requests were
    // still with it; they are awaited (with those of an earlier cancel).
    void cancelled(const Endpoint& ep, const std::vector<Request>& atServer, Clock::time_point now);
    // Past kMaxWait: the answers still awaited are waited for no more (they
    // go to the kernel as they come); true when that let the queue go.
    bool giveUpWaiting(const Endpoint& ep, Clock::time_point now);
    // A new request for the endpoint must wait its turn.
    bool holding(const Endpoint& ep) const;
    // Whether the request's answer ends a wait.
    bool awaited(const Endpoint& ep, uint32_t seqnum) const;
    // Queues a request; false when the endpoint's queue is full.
    bool hold(const Endpoint& ep, const Request& request);
    // The server answered an awaited request. `sendAgain`: it ended it
    // without moving data and the request can be sent again; it is then
    // queued, in order, and the kernel gets no answer yet.
    void answered(const Endpoint& ep, uint32_t seqnum, bool sendAgain);
    // The kernel unlinked the request: neither awaited nor queued any more.
    void forget(const Endpoint& ep, uint32_t seqnum);
    // Claims the sending of the queued requests: true for one caller at a
    // time, once nothing is awaited and something is queued.
    bool claimTurn(const Endpoint& ep);
    // For the caller holding the turn: the next request to send, or none
    // (the turn ends: the queue is empty, or a new cancel is awaited).
    std::optional<uint32_t> nextToSend(const Endpoint& ep);
    // The device's stream ended: all of its endpoints are forgotten.
    void clear() { endpoints_.clear(); }

private:
    struct State {
        std::map<uint32_t, uint64_t> awaited;  // seqnum -> order
        std::map<uint64_t, uint32_t> queued;   // order -> seqnum
        bool sending = false;
        Clock::time_point since;  // the last cancel
    };

    // Drops a state that has nothing left to do.
    void tidy(std::map<Endpoint, State>::iterator it);

    std::map<Endpoint, State> endpoints_;
};
