#include "link/PeerQuota.h"

namespace {

size_t countOf(const std::map<std::string, size_t>& counts, const std::string& name)
{
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

void decrement(std::map<std::string, size_t>& counts, const std::string& name)
{
    auto it = counts.find(name);
    if (it != counts.end() && --it->second == 0)
        counts.erase(it);
}

}  // namespace

std::shared_ptr<PeerQuota> PeerQuota::make(size_t total, size_t perPeer, size_t perNetwork)
{
    return std::shared_ptr<PeerQuota>(new PeerQuota(total, perPeer, perNetwork));
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::take(const Key& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(key, nullptr);
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::takeOrEvictOldest(const Key& key, std::function<void()> evict,
                                                                Share* gaveWay)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Share first = Share::None;
    const auto madeRoom = [&first](bool evicted, Share share) {
        if (evicted && first == Share::None)
            first = share;
        return evicted;
    };
    // The narrowest share first: the one evicted there also leaves the
    // wider shares it counted in.
    const bool room =
        (!peerShareTaken(key) ||
         madeRoom(evictOldest([&](const Ticket& t) { return t.key_.peer == key.peer; }), Share::Peer)) &&
        (!networkShareTaken(key) ||
         madeRoom(evictOldest([&](const Ticket& t) { return t.key_.network == key.network; }), Share::Network)) &&
        (held_ < total_ || madeRoom(evictOldest([](const Ticket&) { return true; }), Share::Total));
    if (gaveWay != nullptr)
        *gaveWay = first;
    if (!room)
        return nullptr;
    std::unique_ptr<Ticket> ticket = takeLocked(key, std::move(evict));
    if (ticket)
        ticket->place_ = evictable_.insert(evictable_.end(), ticket.get());
    return ticket;
}

bool PeerQuota::evictOldest(const std::function<bool(const Ticket&)>& in)
{
    for (Ticket* candidate : evictable_) {
        if (!in(*candidate))
            continue;
        uncount(*candidate);
        if (candidate->evict_)
            candidate->evict_();
        return true;
    }
    return false;
}

bool PeerQuota::peerShareTaken(const Key& key) const
{
    return perPeer_ != 0 && countOf(byPeer_, key.peer) >= perPeer_;
}

bool PeerQuota::networkShareTaken(const Key& key) const
{
    return perNetwork_ != 0 && !key.network.empty() && countOf(byNetwork_, key.network) >= perNetwork_;
}

bool PeerQuota::shareTaken(const Key& key) const
{
    return peerShareTaken(key) || networkShareTaken(key);
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::takeLocked(const Key& key, std::function<void()> evict)
{
    if (held_ >= total_ || shareTaken(key))
        return nullptr;
    // Only what counts is kept, so that give-back finds it again.
    Key counted(perPeer_ != 0 ? key.peer : std::string(), perNetwork_ != 0 ? key.network : std::string());
    if (perPeer_ != 0)
        ++byPeer_[counted.peer];
    if (!counted.network.empty())
        ++byNetwork_[counted.network];
    ++held_;
    std::unique_ptr<Ticket> ticket(new Ticket(shared_from_this(), std::move(counted), std::move(evict)));
    ticket->place_ = evictable_.end();
    return ticket;
}

size_t PeerQuota::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void PeerQuota::uncount(Ticket& ticket)
{
    ticket.counted_ = false;
    if (ticket.place_ != evictable_.end()) {
        evictable_.erase(ticket.place_);
        ticket.place_ = evictable_.end();
    }
    --held_;
    if (perPeer_ != 0)
        decrement(byPeer_, ticket.key_.peer);
    if (!ticket.key_.network.empty())
        decrement(byNetwork_, ticket.key_.network);
}

void PeerQuota::giveBack(Ticket& ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket.counted_)
        uncount(ticket);
}

PeerQuota::Ticket::Ticket(std::shared_ptr<PeerQuota> quota, Key key, std::function<void()> evict)
    : quota_(std::move(quota)), key_(std::move(key)), evict_(std::move(evict))
{
}

PeerQuota::Ticket::~Ticket()
{
    quota_->giveBack(*this);
}
