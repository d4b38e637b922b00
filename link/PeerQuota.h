#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Room for connections, counted in total and per peer address. A slot is
// held by its Ticket and given back when the ticket goes, on whatever
// thread that happens; the quota lives as long as its last ticket.
class PeerQuota : public std::enable_shared_from_this<PeerQuota> {
public:
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class PeerQuota;
        Ticket(std::shared_ptr<PeerQuota> quota, std::string peer);
        std::shared_ptr<PeerQuota> quota_;
        std::string peer_;
    };

    // perPeer 0: only the total counts.
    static std::shared_ptr<PeerQuota> make(size_t total, size_t perPeer);

    // A slot for the peer, or null when the total or the peer's share is
    // taken.
    std::unique_ptr<Ticket> take(const std::string& peer);
    size_t held();

private:
    PeerQuota(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}
    void giveBack(const std::string& peer);

    const size_t total_;
    const size_t perPeer_;
    std::mutex mutex_;  // guards held_ and byPeer_
    size_t held_ = 0;
    std::map<std::string, size_t> byPeer_;
};
