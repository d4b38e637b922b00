// The TLS side of TCPTransport. TLS sessions are not built yet: a TLS
// transport fails to connect with a reason, its reads and writes fail, and
// its socket is released like any other.
#include "link/TCPTransport.h"

#include <mbedtls/net_sockets.h>

#include <wx/log.h>

wxString TCPTransport::connectSSL()
{
    return wxString::Format("TLS is not available in this build, cannot connect to %s:%d", host(), port());
}

void TCPTransport::setupPassedInSecureSocket()
{
    // The context takes the accepted socket, as a handshake would need it;
    // close() releases it once.
    tlsSocket().fd = socketDescriptor();
    net_set_block(&tlsSocket());
    wxLogMessage("TLS is not available in this build, connection from %s:%d will not work", host(), port());
}

int TCPTransport::readSSL(void*, int)
{
    if (isClosing())
        return 0;
    setLastSSLError(MBEDTLS_ERR_NET_INVALID_CONTEXT);
    return MBEDTLS_ERR_NET_INVALID_CONTEXT;
}

int TCPTransport::writeSSL(const void*, int)
{
    if (isClosing())
        return 0;
    setLastSSLError(MBEDTLS_ERR_NET_INVALID_CONTEXT);
    return MBEDTLS_ERR_NET_INVALID_CONTEXT;
}

wxString TCPTransport::getPeerCertificateInfo()
{
    return wxString();
}

void TCPTransport::freeSSL()
{
    if (!useTLS())
        return;
    net_free(&tlsSocket());
}

void TCPTransport::sslCloseNotify()
{
}
