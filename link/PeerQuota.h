#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Room for connections, counted in total, per peer address and per network
// that several peers share. A slot is held by its Ticket and given back when
// the ticket goes, on whatever thread that happens; the quota lives as long
// as its last ticket.
class PeerQuota : public std::enable_shared_from_this<PeerQuota> {
public:
    // What a peer is counted under: its address, and the network it shares
    // with other peers (empty: none), which has a larger share of its own.
    struct Key {
        Key(std::string peerAddress = std::string(), std::string sharedNetwork = std::string())
            : peer(std::move(peerAddress)), network(std::move(sharedNetwork))
        {
        }
        std::string peer;
        std::string network;
    };

    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        friend class PeerQuota;
        Ticket(std::shared_ptr<PeerQuota> quota, Key key, std::function<void()> evict);
        std::shared_ptr<PeerQuota> quota_;
        Key key_;
        // Ends what holds the slot once it was given to a newer peer.
        std::function<void()> evict_;
        bool counted_ = true;  // under the quota's mutex
        std::list<Ticket*>::iterator place_;
    };

    // perPeer 0: only the total counts; perNetwork 0: networks do not count.
    static std::shared_ptr<PeerQuota> make(size_t total, size_t perPeer, size_t perNetwork = 0);

    // A slot for the peer, or null when the total, the peer's share or its
    // network's share is taken.
    std::unique_ptr<Ticket> take(const Key& key);
    // Which share a newcomer found full and had room made in.
    enum class Share { None, Peer, Network, Total };
    // The same, except that a full share (the peer's, its network's or the
    // total) makes room: the ticket taken here that gives way is the one
    // held longest in the fullest part of that share, the newcomer counted
    // in its own part: within all, the fullest network (or address without
    // one), within a network its fullest address. Its `evict` runs (under
    // the quota's lock, so it must not block) and it counts no more. Peers
    // that never log in thus cannot keep out newer ones, not even those of
    // their own address, and a peer that holds little is the last to give
    // way. Without such a ticket in a full share nobody gives way and the
    // peer is refused. `gaveWay` tells the first share room was made in.
    std::unique_ptr<Ticket> takeOrEvictOldest(const Key& key, std::function<void()> evict,
                                              Share* gaveWay = nullptr);
    size_t held();

private:
    PeerQuota(size_t total, size_t perPeer, size_t perNetwork)
        : total_(total), perPeer_(perPeer), perNetwork_(perNetwork)
    {
    }
    // Under mutex_.
    bool peerShareTaken(const Key& key) const;
    bool networkShareTaken(const Key& key) const;
    bool shareTaken(const Key& key) const;
    // Under mutex_: within `share`, the tickets that `in` accepts, the one
    // held longest in the fullest part gives way for `newcomer`; false when
    // none may.
    bool evictFromFullest(Share share, const std::function<bool(const Ticket&)>& in, const Key& newcomer);
    // The key as the counts keep it.
    Key countedKey(const Key& key) const;
    std::unique_ptr<Ticket> takeLocked(const Key& key, std::function<void()> evict);
    // Under mutex_: the ticket's slot is free again.
    void uncount(Ticket& ticket);
    void giveBack(Ticket& ticket);

    const size_t total_;
    const size_t perPeer_;
    const size_t perNetwork_;
    std::mutex mutex_;  // guards held_, byPeer_, byNetwork_, evictable_ and the tickets' counted_
    size_t held_ = 0;
    std::map<std::string, size_t> byPeer_;
    std::map<std::string, size_t> byNetwork_;
    // Tickets that may be evicted, oldest first.
    std::list<Ticket*> evictable_;
};
