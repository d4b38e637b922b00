#include "link/PeerQuota.h"

std::shared_ptr<PeerQuota> PeerQuota::make(size_t total, size_t perPeer)
{
    return std::shared_ptr<PeerQuota>(new PeerQuota(total, perPeer));
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::take(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return takeLocked(peer, nullptr);
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::takeOrEvictOldest(const std::string& peer, std::function<void()> evict)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool shareFull = perPeer_ != 0 && byPeer_.count(peer) != 0 && byPeer_[peer] >= perPeer_;
    if (held_ >= total_ && !shareFull && !evictable_.empty()) {
        Ticket& oldest = *evictable_.front();
        uncount(oldest);
        if (oldest.evict_)
            oldest.evict_();
    }
    std::unique_ptr<Ticket> ticket = takeLocked(peer, std::move(evict));
    if (ticket)
        ticket->place_ = evictable_.insert(evictable_.end(), ticket.get());
    return ticket;
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::takeLocked(const std::string& peer, std::function<void()> evict)
{
    if (held_ >= total_)
        return nullptr;
    if (perPeer_ != 0) {
        size_t& mine = byPeer_[peer];
        if (mine >= perPeer_)
            return nullptr;
        ++mine;
    }
    ++held_;
    std::unique_ptr<Ticket> ticket(
        new Ticket(shared_from_this(), perPeer_ != 0 ? peer : std::string(), std::move(evict)));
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
    if (perPeer_ == 0)
        return;
    auto it = byPeer_.find(ticket.peer_);
    if (it != byPeer_.end() && --it->second == 0)
        byPeer_.erase(it);
}

void PeerQuota::giveBack(Ticket& ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ticket.counted_)
        uncount(ticket);
}

PeerQuota::Ticket::Ticket(std::shared_ptr<PeerQuota> quota, std::string peer, std::function<void()> evict)
    : quota_(std::move(quota)), peer_(std::move(peer)), evict_(std::move(evict))
{
}

PeerQuota::Ticket::~Ticket()
{
    quota_->giveBack(*this);
}
