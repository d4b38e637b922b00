/*
 * Keeps, for each endpoint, the requests awaited since a cancel and those queued to be sent again,
 * ordered by the kernel's order. A cancel fills the awaited set, and each answer takes its request
 * out of it, putting it back into the queue when it can be sent again. Once nothing is awaited,
 * one caller wins claimTurn and drains the queue through nextToSend. tidy erases an endpoint's
 * state once nothing is awaited, queued or sending.
 */
#include "usbip/EndpointRequeue.h"

void EndpointRequeue::cancelled(const Endpoint& ep, const std::vector<Request>& atServer, Clock::time_point now)
{
    // An empty list creates no state, so the endpoint's new requests are not held.
    if (atServer.empty())
        return;
    State& s = endpoints_[ep];
    // Each cancel restarts the wait, and requests awaited from earlier cancels stay awaited.
    s.since = now;
    for (const Request& r : atServer)
        s.awaited[r.seqnum] = r.order;
}

bool EndpointRequeue::giveUpWaiting(const Endpoint& ep, Clock::time_point now)
{
    auto it = endpoints_.find(ep);
    // Example: after a cancel at 0 s, a call at 9 s returns false; a call at 10 s clears the
    // awaited set and returns true.
    if (it == endpoints_.end() || it->second.awaited.empty() || now - it->second.since < kMaxWait)
        return false;
    it->second.awaited.clear();
    return true;
}

bool EndpointRequeue::holding(const Endpoint& ep) const
{
    return endpoints_.count(ep) != 0;
}

bool EndpointRequeue::awaited(const Endpoint& ep, uint32_t seqnum) const
{
    auto it = endpoints_.find(ep);
    return it != endpoints_.end() && it->second.awaited.count(seqnum) != 0;
}

bool EndpointRequeue::hold(const Endpoint& ep, const Request& request)
{
    State& s = endpoints_[ep];
    if (s.queued.size() >= kMaxWaiting) {
        tidy(endpoints_.find(ep));
        return false;
    }
    // Keyed by order, so queued requests leave in the kernel's order whatever order they arrive
    // in.
    s.queued.emplace(request.order, request.seqnum);
    return true;
}

void EndpointRequeue::answered(const Endpoint& ep, uint32_t seqnum, bool sendAgain)
{
    auto it = endpoints_.find(ep);
    if (it == endpoints_.end())
        return;
    auto awaited = it->second.awaited.find(seqnum);
    if (awaited == it->second.awaited.end())
        return;
    if (sendAgain)
        it->second.queued.emplace(awaited->second, seqnum);
    it->second.awaited.erase(awaited);
    tidy(it);
}

void EndpointRequeue::forget(const Endpoint& ep, uint32_t seqnum)
{
    auto it = endpoints_.find(ep);
    if (it == endpoints_.end())
        return;
    it->second.awaited.erase(seqnum);
    for (auto q = it->second.queued.begin(); q != it->second.queued.end(); ++q) {
        if (q->second == seqnum) {
            it->second.queued.erase(q);
            break;
        }
    }
    tidy(it);
}

bool EndpointRequeue::claimTurn(const Endpoint& ep)
{
    auto it = endpoints_.find(ep);
    if (it == endpoints_.end() || it->second.sending || !it->second.awaited.empty() || it->second.queued.empty())
        return false;
    // Cleared only by nextToSend when the turn ends, which keeps any second caller out meanwhile.
    it->second.sending = true;
    return true;
}

std::optional<uint32_t> EndpointRequeue::nextToSend(const Endpoint& ep)
{
    auto it = endpoints_.find(ep);
    if (it == endpoints_.end())
        return std::nullopt;
    State& s = it->second;
    // A new cancel during sending also ends the turn; a later claimTurn starts it again once those
    // answers are in.
    if (!s.awaited.empty() || s.queued.empty()) {
        s.sending = false;
        tidy(it);
        return std::nullopt;
    }
    const uint32_t seqnum = s.queued.begin()->second;
    s.queued.erase(s.queued.begin());
    return seqnum;
}

void EndpointRequeue::tidy(std::map<Endpoint, State>::iterator it)
{
    // A state that is still sending is kept, so the turn holder's nextToSend can still find it.
    if (it != endpoints_.end() && it->second.awaited.empty() && it->second.queued.empty() && !it->second.sending)
        endpoints_.erase(it);
}
