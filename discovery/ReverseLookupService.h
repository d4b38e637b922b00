#pragma once

#include "core/JoinableThread.h"
#include "core/UniqueFd.h"
#include "discovery/LookupService.h"
#include "link/PeerQuota.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>

struct sockaddr_storage;

// Servers that connect to this client: a TCP listener on
// "/General/ReverseLookupPort" whose accepted sockets become transports. The
// TLS twin (SSLReverseLookupService) differs only in its texts, its port
// and the TLS handshake, for which the client is still the TLS client.
class ReverseLookupService : public LookupService {
public:
    // Servers that dialled in and have not logged in yet (their TLS
    // handshake included). A site's servers dial in within a few seconds of
    // each other; 32 cover a large site restarting at once and bound what
    // peers that never log in can hold: a socket and three threads each.
    static constexpr size_t kMaxPendingLogins = 32;
    // One machine runs one server; 4 leave room for its reconnects while a
    // single address cannot take the room of all others.
    static constexpr size_t kMaxPendingLoginsPerPeer = 4;
    // Every host of an IPv6 LAN shares its /64, and one host may hold
    // addresses of it at will: a share several hosts fit in, which still
    // leaves the other half to the rest.
    static constexpr size_t kMaxPendingLoginsPerNetwork = 4 * kMaxPendingLoginsPerPeer;
    // Servers that dialled in, logged in or not, through either listener.
    // With auto-find's share this leaves a quarter of the connection table
    // to the hubs the user added, whatever peers on the network do.
    static constexpr size_t kMaxDialledIn = 160;
    // Per address: one machine's server and its reconnects, a few servers
    // behind one NAT address, yet no single peer fills the table.
    static constexpr size_t kMaxDialledInPerPeer = 8;
    // Per IPv6 /64, as for the pending logins: a site's servers fit, while
    // a host with many addresses of its /64 leaves most of the room free.
    static constexpr size_t kMaxDialledInPerNetwork = 4 * kMaxDialledInPerPeer;
    // After accept ran out of descriptors or buffers: the first wait before
    // trying again, doubled up to the second; short enough that servers are
    // taken soon after room returns, long enough not to spin.
    static constexpr int kAcceptBackoffFirstMs = 100;
    static constexpr int kAcceptBackoffLimitMs = 1000;

    explicit ReverseLookupService(Application* application);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // The name a peer's numeric address text is handed on under: upper case,
    // an IPv4 peer of a dual-stack socket without its "::FFFF:" prefix.
    static wxString peerHostText(const wxString& numericHost);
    // What a peer is counted under in the caps: its address, and for an
    // IPv6 peer (not an IPv4 one of a dual-stack socket) also its /64.
    static PeerQuota::Key quotaKey(const sockaddr_storage& peer, const std::string& hostText);

protected:
    // What tells the twins apart.
    struct Twin {
        const char* unit;          // the class name, as the texts use it
        const char* switchKey;     // the setting that has it run
        const char* portKey;
        long defaultPort;
        bool useTLS;
        const char* resolveFailed;
        const char* peerUnreadable;
        const char* noDelayFailed;
        const char* acceptFailed;
        const char* waitFailed;
    };
    ReverseLookupService(Application* application, const wxString& name, const wxString& description,
                         const Twin& twin);

private:
    void lookupThreadRoutine() override;
    // The listening socket, or none (logged, and the reason given to the
    // switch when the port is taken).
    UniqueFd setupTCPServer();
    void serveSockets(int listener);
    // Wraps an accepted socket and hands it on; for TLS on a thread of its
    // own, so that a stalled handshake delays no other server.
    // `ticket` is the pending-login slot, `life` the one held while the
    // server stays.
    void admit(int fd, const wxString& hostText, int sourcePort, std::unique_ptr<PeerQuota::Ticket> ticket,
               std::unique_ptr<PeerQuota::Ticket> life);
    void handOn(int fd, const wxString& hostText, int sourcePort, std::unique_ptr<PeerQuota::Ticket> ticket,
                std::unique_ptr<PeerQuota::Ticket> life);
    // Once per spell of peers that took the place of others.
    void logGivingWay(PeerQuota::Share share, const wxString& hostText);
    // Joins the handshake threads that have ended (all, with `all`).
    void joinHandshakes(bool all);

    const Twin twin_;
    // Set by start() before the thread runs and closed by stop() after it is
    // joined; the thread only serves it.
    UniqueFd listener_;
    std::shared_ptr<PeerQuota> pendingLogins_;
    // Listener thread only. Each handshake thread holds a pending-login
    // slot, so there are at most kMaxPendingLogins of them.
    struct Handshake {
        JoinableThread thread;
        std::atomic<bool> ended{false};
    };
    std::list<Handshake> handshakes_;
};
