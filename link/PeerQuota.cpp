/*
 * Counts held slots under one mutex: in total, per counted peer address and per counted network.
 * Each slot is handed out as a Ticket that keeps the quota alive through its shared_ptr. take
 * admits a key only below every limit. takeOrEvictOldest first makes room in each full share,
 * narrowest first, by evicting the oldest evictable ticket in that share's fullest part, then
 * takes as take does and appends the new ticket to the evictable list. A ticket gives its slot
 * back on destruction unless an eviction already did.
 */
#include "link/PeerQuota.h"

#include <algorithm>

namespace {

size_t countOf(const std::map<std::string, size_t>& counts, const std::string& name)
{
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

void decrement(std::map<std::string, size_t>& counts, const std::string& name)
{
    auto it = counts.find(name);
    // Entries are erased at zero, so the maps hold only keys with live slots, and countOf reads an
    // absent key as 0.
    if (it != counts.end() && --it->second == 0)
        counts.erase(it);
}

}  // namespace

std::shared_ptr<PeerQuota> PeerQuota::make(size_t total, size_t perPeer, size_t perNetwork)
{
    // The constructor is private, so make_shared cannot reach it; shared_ptr ownership is what
    // lets tickets use shared_from_this.
    return std::shared_ptr<PeerQuota>(new PeerQuota(total, perPeer, perNetwork));
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::take(const Key& key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // With no evict callback and no place in evictable_, tickets from take never give way.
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
         madeRoom(evictFromFullest(Share::Peer, [&](const Ticket& t) { return t.key_.peer == key.peer; }, key),
                  Share::Peer)) &&
        (!networkShareTaken(key) ||
         madeRoom(evictFromFullest(Share::Network, [&](const Ticket& t) { return t.key_.network == key.network; }, key),
                  Share::Network)) &&
        (held_ < total_ ||
         madeRoom(evictFromFullest(Share::Total, [](const Ticket&) { return true; }, key), Share::Total));
    if (gaveWay != nullptr)
        *gaveWay = first;
    if (!room)
        return nullptr;
    std::unique_ptr<Ticket> ticket = takeLocked(key, std::move(evict));
    // Appending keeps evictable_ oldest first.
    if (ticket)
        ticket->place_ = evictable_.insert(evictable_.end(), ticket.get());
    return ticket;
}

bool PeerQuota::evictFromFullest(Share share, const std::function<bool(const Ticket&)>& in, const Key& newcomer)
{
    // The parts a share is judged by: all by network, or by address where
    // there is none; a network by address; an address is one part.
    const auto partOf = [share](const Key& k) {
        if (share == Share::Total)
            return k.network.empty() ? "address " + k.peer : "network " + k.network;
        return share == Share::Network ? k.peer : std::string();
    };
    std::map<std::string, size_t> counts;
    // Only evictable tickets are counted, so slots from take fill a share but never make a part
    // look fuller.
    for (const Ticket* t : evictable_)
        if (in(*t))
            ++counts[partOf(t->key_)];
    // The newcomer's key is reduced as the stored keys were, so it lands in its own part. Within a
    // network, address A with 2 tickets and the newcomer's B with 1 tie at 2, and B's own oldest
    // gives way if it comes first.
    auto own = counts.find(partOf(countedKey(newcomer)));
    if (own != counts.end())
        ++own->second;
    size_t most = 0;
    for (const auto& part : counts)
        most = std::max(most, part.second);
    for (Ticket* candidate : evictable_) {
        if (!in(*candidate) || counts[partOf(candidate->key_)] != most)
            continue;
        // Within all, a chosen network is narrowed to its fullest address by a second pass under
        // Share::Network, limited to that network's tickets.
        if (share == Share::Total && !candidate->key_.network.empty()) {
            const std::string network = candidate->key_.network;
            return evictFromFullest(
                Share::Network, [&](const Ticket& t) { return in(t) && t.key_.network == network; }, newcomer);
        }
        // The slot is freed before evict_ runs, and counted_ false keeps the later destructor from
        // giving it back again.
        uncount(*candidate);
        if (candidate->evict_)
            candidate->evict_();
        return true;
    }
    return false;
}

PeerQuota::Key PeerQuota::countedKey(const Key& key) const
{
    // With perPeer_ 0 every address counts as empty, so under Share::Total all tickets without a
    // network fall into one part.
    return Key(perPeer_ != 0 ? key.peer : std::string(), perNetwork_ != 0 ? key.network : std::string());
}

bool PeerQuota::peerShareTaken(const Key& key) const
{
    return perPeer_ != 0 && countOf(byPeer_, key.peer) >= perPeer_;
}

bool PeerQuota::networkShareTaken(const Key& key) const
{
    // An empty network is never full.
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
    Key counted = countedKey(key);
    if (perPeer_ != 0)
        ++byPeer_[counted.peer];
    if (!counted.network.empty())
        ++byNetwork_[counted.network];
    ++held_;
    std::unique_ptr<Ticket> ticket(new Ticket(shared_from_this(), std::move(counted), std::move(evict)));
    // end() marks a ticket outside evictable_; takeOrEvictOldest replaces it when it appends.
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
    // The ticket's own shared_ptr keeps the quota alive through this call even when this ticket is
    // its last holder.
    quota_->giveBack(*this);
}
