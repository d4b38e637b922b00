#include "link/PeerQuota.h"

std::shared_ptr<PeerQuota> PeerQuota::make(size_t total, size_t perPeer)
{
    return std::shared_ptr<PeerQuota>(new PeerQuota(total, perPeer));
}

std::unique_ptr<PeerQuota::Ticket> PeerQuota::take(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ >= total_)
        return nullptr;
    if (perPeer_ != 0) {
        size_t& mine = byPeer_[peer];
        if (mine >= perPeer_)
            return nullptr;
        ++mine;
    }
    ++held_;
    return std::unique_ptr<Ticket>(new Ticket(shared_from_this(), perPeer_ != 0 ? peer : std::string()));
}

size_t PeerQuota::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void PeerQuota::giveBack(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --held_;
    if (perPeer_ == 0)
        return;
    auto it = byPeer_.find(peer);
    if (it != byPeer_.end() && --it->second == 0)
        byPeer_.erase(it);
}

PeerQuota::Ticket::Ticket(std::shared_ptr<PeerQuota> quota, std::string peer)
    : quota_(std::move(quota)), peer_(std::move(peer))
{
}

PeerQuota::Ticket::~Ticket()
{
    quota_->giveBack(peer_);
}
