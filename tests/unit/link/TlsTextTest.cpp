#include "discovery/ReverseLookupService.h"
#include "link/TlsText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

struct ChooserCase {
    const char* setting;
    const char* host;
    int port;
    const char* expected;
};

}  // namespace

TEST(TlsText, ClientCertificateIsChosenByHostAndPortAtAnItemStartElseTheDefault)
{
    const ChooserCase cases[] = {
        {"hub1:7574|/etc/c1.pem,/etc/default.pem", "hub1", 7574, "/etc/c1.pem"},
        {"hub1:7574|/etc/c1.pem,/etc/default.pem", "HUB1", 7574, "/etc/c1.pem"},
        {"HUB1:7574|/etc/C1.pem,/etc/default.pem", "hub1", 7574, "/etc/C1.pem"},
        {"hub1:7574|/etc/c1.pem,/etc/default.pem", "hub2", 7574, "/etc/default.pem"},
        {"hub1:7574|/etc/c1.pem,/etc/default.pem", "hub1", 7575, "/etc/default.pem"},
        // An occurrence inside another item does not count.
        {"xhub1:7574|/etc/x.pem,hub1:7574|/etc/c1.pem,/etc/default.pem", "hub1", 7574, "/etc/c1.pem"},
        {"xhub1:7574|/etc/x.pem,/etc/default.pem", "hub1", 7574, "/etc/default.pem"},
        {"/etc/default.pem,hub1:7574|/etc/c1.pem", "hub1", 7574, "/etc/c1.pem"},
        {"hub1:7574|/etc/c1.pem", "other", 1, ""},
        {"hub1:7574|,/etc/default.pem", "hub1", 7574, ""},
        {"/only.pem", "hub1", 7574, "/only.pem"},
    };
    for (const ChooserCase& c : cases)
        EXPECT_EQ(tlstext::selectClientCertPath(c.setting, c.host, c.port), c.expected)
            << c.setting << " for " << c.host << ":" << c.port;
}

TEST(TlsText, PeerInfoBecomesOneLineWithinItsBuffer)
{
    const char text[] = "cert. version     : 3\nissuer name       : CN=CA\r\n\tsubject name      : CN=x\n";
    EXPECT_EQ(tlstext::peerInfoLine(text, static_cast<int>(std::strlen(text)), sizeof text),
              "cert. version     : 3 issuer name       : CN=CA   subject name      : CN=x ");
    EXPECT_EQ(tlstext::peerInfoLine(text, 5, sizeof text), "cert.");
    // A count beyond the buffer reads no further than the buffer.
    char small[4] = {'a', '\n', 'b', 'c'};
    EXPECT_EQ(tlstext::peerInfoLine(small, 400, sizeof small), "a bc");
    EXPECT_EQ(tlstext::peerInfoLine(text, 0, sizeof text), "");
    // Names from the certificate keep their letters and lose their controls.
    const char names[] = "dNSName : K\xc3\xbc" "che\x1b[2J\x07";
    EXPECT_EQ(tlstext::peerInfoLine(names, static_cast<int>(std::strlen(names)), sizeof names),
              wxString::FromUTF8("dNSName : K\xc3\xbc" "che\xef\xbf\xbd[2J\xef\xbf\xbd"));
}

TEST(TlsText, LibraryTextsAreTheLibrarysOwn)
{
    EXPECT_EQ(tlstext::errorText(-0x3e00), "PK - Read/write of file failed");
    EXPECT_EQ(tlstext::errorText(-0x6800), "SSL - The operation timed out");
}

TEST(ReverseLookup, PeerHostTextIsUpperCaseAndIPv4PeersLoseTheMappedPrefix)
{
    EXPECT_EQ(ReverseLookupService::peerHostText("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(ReverseLookupService::peerHostText("fe80::1"), "FE80::1");
    EXPECT_EQ(ReverseLookupService::peerHostText("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ReverseLookupService::peerHostText("2001:db8::ffff:1"), "2001:DB8::FFFF:1");
}

TEST(ReverseLookup, PeersAreCountedByTheirAddressAndIPv6PeersByTheirSlash64)
{
    struct Case {
        int family;
        const char* address;
        const char* hostText;
        const char* key;
    };
    const Case cases[] = {
        {AF_INET, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {AF_INET6, "::ffff:10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {AF_INET6, "2001:db8:1:2::1", "2001:DB8:1:2::1", "2001:0DB8:0001:0002::/64"},
        // Another host in the same /64 counts as the same peer.
        {AF_INET6, "2001:db8:1:2:ffff:ffff:ffff:ffff", "x", "2001:0DB8:0001:0002::/64"},
        {AF_INET6, "2001:db8:1:3::1", "x", "2001:0DB8:0001:0003::/64"},
        {AF_INET6, "::1", "::1", "0000:0000:0000:0000::/64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage peer{};
        peer.ss_family = static_cast<sa_family_t>(c.family);
        void* bytes = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr);
        ASSERT_EQ(::inet_pton(c.family, c.address, bytes), 1);
        EXPECT_EQ(ReverseLookupService::quotaKey(peer, c.hostText), c.key);
    }
}
