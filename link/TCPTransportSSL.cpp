// The TLS side of TCPTransport.
#include "link/TCPTransport.h"

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetPasswordPayload.h"
#include "core/LanguageText.h"
#include "link/ClientCertPasswords.h"
#include "link/TlsSession.h"
#include "link/TlsText.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>

#include <wx/log.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Builds one error line from the prefix, the negated code in four hex digits, the action, host and
// port, and the library's text for the code; for example, a code of -0x10 prints as "Error
// -0x0010".
wxString failure(const wxString& prefix, const char* what, int code, const wxString& host, int port)
{
    return prefix + wxString::Format(wxString("Error -0x%04x ") + what + " %s:%d, %s",
                                     static_cast<unsigned>(-code), host, port, tlstext::errorText(code));
}

// The library asks for the same call again once the socket can read or write; every other result
// is final.
bool isRetry(int r)
{
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

}  // namespace

// Loads the optional client certificate and key and the required CA file into the session. Every
// error return leaves *success false. The password buffer is wiped on each way out of the key
// loop.
wxString TCPTransport::initSSL(TlsSession& session, bool* success)
{
    *success = false;
    Application* app = application();
    const wxString setting = app->readConfigString("/General/SSLClientCert", "");
    // Checked first: a connection that must fail asks for no password.
    const wxString caPath = app->readConfigString("/General/SSLCAFile", "");
    if (caPath.empty())
        return wxString::Format("You must specify the SSLCAFile in the settings when connecting to %s:%d. In the "
                                "client right click USB Hubs->Advanced Settings->Certificate Authority File",
                                host(), port());

    if (!setting.empty()) {
        // An empty result from the selection counts as an invalid setting.
        const wxString path = tlstext::selectClientCertPath(setting, host(), port());
        if (path.empty())
            return wxString::Format("Invalid SSLClientCert path %s", setting);
        wxLogMessage("Using ClientSSLCert at %s", path);
        const wxScopedCharBuffer pathBytes = path.utf8_str();
        // As with the CA file below, only a negative result fails.
        int r = mbedtls_x509_crt_parse_file(&session.clientChain, pathBytes.data());
        if (r < 0)
            return failure("", "loading client certificate when connecting to", r, host(), port());

        char password[ClientCertPasswords::kBufferSize];
        // Starts with whatever recall gives for this path. A first byte of zero makes the parse
        // try without a password.
        ClientCertPasswords::instance().recall(path, password);
        // Up to four parses: attempt 0 uses the recalled password, and each of three questions
        // gives one more. A wrong or missing password on attempt 3 ends the loop.
        for (int attempts = 0;; ++attempts) {
            // A failed parse leaves the key context unusable for the next try.
            mbedtls_pk_free(&session.key);
            mbedtls_pk_init(&session.key);
            r = mbedtls_pk_parse_keyfile(&session.key, pathBytes.data(), password[0] != '\0' ? password : nullptr);
            if (r == 0) {
                // Only a non-empty password that opened the key is handed to remember, and that
                // happens before the wipe.
                if (password[0] != '\0')
                    ClientCertPasswords::instance().remember(path, password);
                wipeSecret(password, sizeof password);
                // The session owns both the chain and the key, so they outlive the config that now
                // refers to them.
                r = mbedtls_ssl_conf_own_cert(&session.config, &session.clientChain, &session.key);
                if (r != 0)
                    return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to "
                                            "%s:%d, %s",
                                            static_cast<unsigned>(-r), path, host(), port(), tlstext::errorText(r));
                break;
            }
            if (r == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
                wxLogMessage("Invalid password for Client Certificate %s", path);
                if (attempts == 3) {
                    wipeSecret(password, sizeof password);
                    return wxString::Format("Error: Password incorrect for client certificate %s", path);
                }
            } else if (r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
                wxLogMessage("Password is required for Client Certificate %s", path);
                if (attempts == 3) {
                    wipeSecret(password, sizeof password);
                    return wxString::Format("Error, password required for certificate %s, but none provided", path);
                }
            } else {
                // Any other parse error is final and asks no question.
                wipeSecret(password, sizeof password);
                return wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, "
                                        "%s",
                                        static_cast<unsigned>(-r), path, host(), port(), tlstext::errorText(r));
            }
            // An unanswered question leaves the buffer empty, so the next parse runs without a
            // password.
            askClientCertPassword(password);
        }
    }

    // A positive result counts certificates that did not parse; the others
    // are usable.
    const int r = mbedtls_x509_crt_parse_file(&session.caChain, caPath.utf8_str().data());
    if (r < 0)
        return failure("", "loading CA certificate when connecting to", r, host(), port()) +
               ". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File";
    // No revocation list is given.
    mbedtls_ssl_conf_ca_chain(&session.config, &session.caChain, nullptr);
    *success = true;
    return wxString();
}

// Posts a password question with a rendezvous on the event bus and waits up to
// kPasswordWaitLimitMs (60 s). The wait also ends when the close, the owner's stop or the service
// stop is requested. The buffer is wiped first, so a time-out, a stop or an answer that is too
// long leaves it empty.
void TCPTransport::askClientCertPassword(char* buffer)
{
    wipeSecret(buffer, ClientCertPasswords::kBufferSize);
    // The rendezvous is shared, so the answering side still holds it after this wait has given up.
    auto rendezvous = std::make_shared<PasswordRendezvous>();
    GetPasswordPayload question;
    question.prompt = lookupLanguageString("GET_SSL_PASSWORD");
    question.rendezvous = rendezvous;
    eventbus::postPayload(ID_GET_PASSWORD, question);

    wxString answer;
    if (!rendezvous->wait(answer, std::chrono::milliseconds(kPasswordWaitLimitMs), {&closing_, owner().stop, serviceStop_}))
        return;
    wxCharBuffer bytes = answer.mb_str(wxConvLibc);
    const size_t length = bytes.data() != nullptr ? std::strlen(bytes.data()) : 0;
    // The terminator must fit as well: with a 64-byte buffer, an answer of 63 bytes is copied and
    // one of 64 is dropped.
    if (length < ClientCertPasswords::kBufferSize)
        std::memcpy(buffer, bytes.data() != nullptr ? bytes.data() : "", length + 1);
    // The converted copy is wiped as well.
    if (bytes.data() != nullptr)
        wipeSecret(bytes.data(), length);
}

// Runs the steps in a fixed order: seed the generator, connect unless the socket came already
// connected, make it blocking, set client defaults, require peer verification, set the generator
// and read time-out, set up the context, and shake hands.
wxString TCPTransport::seedAndHandshake(TlsSession& session, const wxString& prefix, bool connected)
{
    int r = mbedtls_ctr_drbg_seed(&session.random, mbedtls_entropy_func, &session.entropy, nullptr, 0);
    if (r != 0)
        return failure(prefix, "calling ssl entropy seed when connect to", r, host(), port());
    if (!connected) {
        const wxString portText = wxString::Format("%d", port());
        // The connection is bounded by kConnectTimeoutMs (7 s).
        r = net_connect_timeout(&tlsSocket_, host().utf8_str().data(), portText.utf8_str().data(), kNetProtoTcp,
                                kConnectTimeoutMs);
        if (r != 0)
            return failure(prefix, "calling ssl net connect to", r, host(), port());
    }
    r = net_set_block(&tlsSocket_);
    if (r < 0)
        return failure(prefix, "setting ssl blocking when connect to", r, host(), port());
    r = mbedtls_ssl_config_defaults(&session.config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        return failure(prefix, "setting ssl config defaults when connecting to", r, host(), port());
    mbedtls_ssl_conf_authmode(&session.config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&session.config, mbedtls_ctr_drbg_random, &session.random);
    mbedtls_ssl_conf_read_timeout(&session.config, kTlsReadTimeoutMs);
    r = mbedtls_ssl_setup(&session.ssl, &session.config);
    if (r != 0)
        return failure(prefix, "calling ssl setup when connecting to", r, host(), port());
    // Servers are known by address only, so no name is compared; the call
    // itself is needed, as the library refuses a handshake without it.
    mbedtls_ssl_set_hostname(&session.ssl, nullptr);

    session.bio.socket = &tlsSocket_;
    // The whole handshake must end within kTlsHandshakeDeadlineMs (10 s) from here, whatever the
    // read time-outs allow.
    session.bio.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTlsHandshakeDeadlineMs);
    session.bio.stops[0] = &closing_;
    session.bio.stops[1] = owner().stop;
    session.bio.stops[2] = serviceStop_;
    session.bio.stopFlag = &owner().rxStop;
    session.useWaitingBio();
    // The first read may wait kTlsReadTimeoutMs (5 s). Each repeat may wait only
    // kTlsHandshakeRepeatTimeoutMs (1.5 s), still capped by the deadline. A time-out is not a
    // retry and ends in failure.
    while (isRetry(r = mbedtls_ssl_handshake(&session.ssl)))
        mbedtls_ssl_conf_read_timeout(&session.config, kTlsHandshakeRepeatTimeoutMs);
    if (r != 0)
        return failure(prefix, "during SSL handshake when connecting to", r, host(), port());

    // From here on the send and receive threads share the session; neither
    // may hold its lock while it waits for the socket.
    net_set_nonblock(&tlsSocket_);
    // Reads stop going through the waiting callback, so the stream does its waiting outside its
    // lock.
    session.useNonBlockingBio();
    return wxString();
}

// Each connect gets a fresh session and a reset TLS socket. The stream receives the session only
// after a full handshake; on failure the session is freed here.
wxString TCPTransport::connectSSL()
{
    auto session = std::make_unique<TlsSession>();
    net_init(&tlsSocket_);
    bool ok = false;
    wxString error = initSSL(*session, &ok);
    if (!ok)
        return error;
    error = seedAndHandshake(*session, wxString(), false);
    if (!error.empty())
        return error;
    tls_.attach(std::move(session));
    return wxString();
}

// SIGPIPE is ignored so that a write to a closed peer fails with an error instead of ending the
// process. Both fields then hold the accepted descriptor, and close, freeSSL and the destructor
// release it only once. Failures are logged and flagged for secureSetupFailed, and the stream gets
// no session.
void TCPTransport::setupPassedInSecureSocket()
{
    ::signal(SIGPIPE, SIG_IGN);
    tlsSocket_.fd = socketDescriptor();
    auto session = std::make_unique<TlsSession>();
    bool ok = false;
    wxString error = initSSL(*session, &ok);
    // If initSSL fails, its text is what gets logged and no handshake is tried.
    if (ok)
        error = seedAndHandshake(*session, "Reverse SSL ", true);
    if (!error.empty()) {
        wxLogMessage("%s", error);
        secureSetupFailed_.store(true, std::memory_order_release);
        return;
    }
    tls_.attach(std::move(session));
}

int TCPTransport::readSSL(void* buffer, int length)
{
    return tls_.read(buffer, length);
}

int TCPTransport::writeSSL(const void* bytes, int length)
{
    return tls_.write(bytes, length);
}

wxString TCPTransport::getPeerCertificateInfo()
{
    if (!useTLS())
        return wxString();
    return tls_.peerCertificateInfo();
}

// For an accepted socket, socketDescriptor_ is cleared while it still matches, which leaves the
// release to net_free in tls_.release rather than closing the descriptor twice.
void TCPTransport::freeSSL()
{
    if (!useTLS())
        return;
    // An accepted socket that was never closed is released here, once.
    int shared = tlsSocket_.fd;
    if (shared >= 0)
        socketDescriptor_.compare_exchange_strong(shared, -1);
    tls_.release();
}
