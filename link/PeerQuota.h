#pragma once

#include <cstddef>
#include <functional>
#include <list>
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
        Ticket(std::shared_ptr<PeerQuota> quota, std::string peer, std::function<void()> evict);
        std::shared_ptr<PeerQuota> quota_;
        std::string peer_;
        // Ends what holds the slot once it was given to a newer peer.
        std::function<void()> evict_;
        bool counted_ = true;  // under the quota's mutex
        std::list<Ticket*>::iterator place_;
    };

    // perPeer 0: only the total counts.
    static std::shared_ptr<PeerQuota> make(size_t total, size_t perPeer);

    // A slot for the peer, or null when the total or the peer's share is
    // taken.
    std::unique_ptr<Ticket> take(const std::string& peer);
    // The same, except that when only the total is taken, the slot held
    // longest by a ticket taken here goes to this peer: that ticket's
    // `evict` runs (under the quota's lock, so it must not block) and the
    // ticket counts no more. Idle peers then cannot keep newer ones out.
    std::unique_ptr<Ticket> takeOrEvictOldest(const std::string& peer, std::function<void()> evict);
    size_t held();

private:
    PeerQuota(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}
    std::unique_ptr<Ticket> takeLocked(const std::string& peer, std::function<void()> evict);
    // Under mutex_: the ticket's slot is free again.
    void uncount(Ticket& ticket);
    void giveBack(Ticket& ticket);

    const size_t total_;
    const size_t perPeer_;
    std::mutex mutex_;  // guards held_, byPeer_, evictable_ and the tickets' counted_
    size_t held_ = 0;
    std::map<std::string, size_t> byPeer_;
    // Tickets that may be evicted, oldest first.
    std::list<Ticket*> evictable_;
};
