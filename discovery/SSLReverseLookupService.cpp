/*
 * Sets up the TLS reverse listener: the base class does all the listening and serving, and the
 * Twin handed to it picks the TLS handshake, default port 17599, its own setting keys and the
 * texts it logs under this unit's name.
 */
#include "discovery/SSLReverseLookupService.h"

SSLReverseLookupService::SSLReverseLookupService(Application* application)
    : ReverseLookupService(application, "SSLReverse", "SSL Reverse Lookup",
                           Twin{"SSLReverseLookupService", "/General/SSLReverseLookup",
                                "/General/SSLReverseLookupPort", 17599, true,
                                "Error '%s' trying to getaddrinfo for SSL reverse socket server",
                                "Error '%s' getting SSL bound port info", "Error %d setting TCP_NODELAY for SSL client, %s",
                                "Error %d for SSL reverse socket accept", "Error selecting SSL server socket, error"})
{
}

// The listener thread belongs to the base, which stops it.
SSLReverseLookupService::~SSLReverseLookupService() = default;
