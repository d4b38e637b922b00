#pragma once

#include "discovery/LookupService.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

// Auto-find: finds servers of one DNS-SD service type on the local IPv4
// networks with multicast DNS. Each start or refresh runs one search on a
// thread of its own, which ends by itself after lookupTimeout silent waits.
class LiteLookupService : public LookupService {
public:
    static constexpr const char* kTimeoutKey = "/General/BonjourLookupTimeout";
    static constexpr int kDefaultTimeoutS = 4;
    static constexpr int kMaxSockets = 32;
    // Servers taken from one search: a network holds a handful; a stream of
    // answers naming ever new addresses is not one, and one search must not
    // post an event, let alone a connection, for each of them.
    static constexpr size_t kMaxServersPerSearch = 16;
    // Connections made from what both searches found, open at a time: each
    // holds a socket and threads, and anyone on the network can answer.
    static constexpr size_t kMaxFoundConnections = 32;
    // Answers come within a second of the query; a search kept alive by a
    // stream of datagrams ends after this all the same, before the next
    // periodic refresh starts another.
    static constexpr int kMaxSearchS = 20;

    // Starts at once when "/General/AutoFind" is on.
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType);
    ~LiteLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    uint8_t lookupTimeout() const { return lookupTimeout_; }
    const std::string& serviceType() const { return serviceType_; }

    // The "please wait" text is shown by the first search of the run only;
    // tests that make several services in one process arm it again.
    static void resetFirstSearch();

private:
    void lookupThreadRoutine() override;
    // One received datagram: posts the server it names, if any, once per
    // search and up to kMaxServersPerSearch; `posted` holds "host port"
    // of those this search posted.
    void handleDatagram(const uint8_t* data, size_t length, bool preferIPv6, std::set<std::string>& posted);
    bool autoFindOn();

    std::string serviceType_;
    uint8_t lookupTimeout_;
    bool useTLS_;  // the TLS service type's servers are reached over TLS
};
