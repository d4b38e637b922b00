/*
 * Checks three text helpers from tlstext on fixed inputs. They choose a client certificate path
 * from a setting, flatten peer certificate info into one printable line, and turn library error
 * codes into message text.
 */
#include "link/TlsText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct ChooserCase {
    // A comma-separated list. An item of the form host:port|path names a path for that host and
    // port, and an item without a host part is the default.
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
    // As the cases show, the host matches without regard to case while the path keeps its own
    // case. A matched item with an empty path yields an empty string even when a default follows
    // it. With no match and no default, the result is empty.
    for (const ChooserCase& c : cases)
        EXPECT_EQ(tlstext::selectClientCertPath(c.setting, c.host, c.port), c.expected)
            << c.setting << " for " << c.host << ":" << c.port;
}

TEST(TlsText, PeerInfoBecomesOneLineWithinItsBuffer)
{
    const char text[] = "cert. version     : 3\nissuer name       : CN=CA\r\n\tsubject name      : CN=x\n";
    // Each newline, carriage return and tab becomes one space, so "CA\r\n\t" ends in three spaces.
    EXPECT_EQ(tlstext::peerInfoLine(text, static_cast<int>(std::strlen(text)), sizeof text),
              "cert. version     : 3 issuer name       : CN=CA   subject name      : CN=x ");
    EXPECT_EQ(tlstext::peerInfoLine(text, 5, sizeof text), "cert.");
    // A count beyond the buffer reads no further than the buffer.
    char small[4] = {'a', '\n', 'b', 'c'};
    // The count of 400 is cut to the 4-byte buffer, and the newline in it becomes a space.
    EXPECT_EQ(tlstext::peerInfoLine(small, 400, sizeof small), "a bc");
    EXPECT_EQ(tlstext::peerInfoLine(text, 0, sizeof text), "");
    // Names from the certificate keep their letters and lose their controls.
    const char names[] = "dNSName : K\xc3\xbc" "che\x1b[2J\x07";
    // The escape and bell bytes each become U+FFFD, while the UTF-8 letter is kept as it is.
    EXPECT_EQ(tlstext::peerInfoLine(names, static_cast<int>(std::strlen(names)), sizeof names),
              wxString::FromUTF8("dNSName : K\xc3\xbc" "che\xef\xbf\xbd[2J\xef\xbf\xbd"));
}

TEST(TlsText, LibraryTextsAreTheLibrarysOwn)
{
    // Negative codes map to the library's own message strings, with the module prefix included.
    EXPECT_EQ(tlstext::errorText(-0x3e00), "PK - Read/write of file failed");
    EXPECT_EQ(tlstext::errorText(-0x6800), "SSL - The operation timed out");
}
