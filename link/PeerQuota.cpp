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

std::unique_ptr<PeerQuota::Ticket> PeerQuota::takeOrEvictOldest(const Key& key, std::function<void()> evict)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ >= total_ && !shareTaken(key) && !evictable_.empty()) {
        Ticket& oldest = *evictable_.front();
        uncount(oldest);
        if (oldest.evict_)
            oldest.evict_();
    }
    std::unique_ptr<Ticket> ticket = takeLocked(key, std::move(evict));
    if (ticket)
        ticket->place_ = evictable_.insert(evictable_.end(), ticket.get());
    return ticket;
}

bool PeerQuota::shareTaken(const Key& key) const
{
    return (perPeer_ != 0 && countOf(byPeer_, key.peer) >= perPeer_) ||
           (perNetwork_ != 0 && !key.network.empty() && countOf(byNetwork_, key.network) >= perNetwork_);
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
