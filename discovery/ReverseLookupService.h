#pragma once

#include "discovery/LookupService.h"

// Servers that connect to this client: a TCP listener on
// "/General/ReverseLookupPort" whose accepted sockets become transports. The
// TLS twin (SSLReverseLookupService) differs only in its texts, its port
// and the TLS handshake, for which the client is still the TLS client.
class ReverseLookupService : public LookupService {
public:
    explicit ReverseLookupService(Application* application);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // The name a peer's numeric address text is handed on under: upper case,
    // an IPv4 peer of a dual-stack socket without its "::FFFF:" prefix.
    static wxString peerHostText(const wxString& numericHost);

protected:
    // What tells the twins apart.
    struct Twin {
        const char* unit;          // the class name, as the texts use it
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
    // The listening socket, or -1 (logged).
    int setupTCPServer();
    void serveSockets(int listener);

    const Twin twin_;
};
