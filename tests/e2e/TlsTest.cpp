// Servers reached over TLS: the real client against the simulated server in
// its TLS server role (a different TLS library on that side).
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace userig;
using namespace sandbox;
using namespace kernelside;
using namespace std::chrono_literals;

namespace {

// The CA fixture that signed the server certificate; cases reach it through the CAFILE
// placeholder.
const std::string kCa = kFixtures + "/ca.pem";

// Certificate and key of a fixture pair; "other-server" gives other-server.pem and
// other-server.key.
std::vector<std::string> tlsServerArguments(const std::string& name = "server")
{
    return {"--tls-cert", kFixtures + "/" + name + ".pem", "--tls-key", kFixtures + "/" + name + ".key"};
}

// Anything in `more` follows SSLPort inside the same [General] section, so a setting such as
// SSLCAFile is read from there.
std::string tlsConfig(int port, const std::string& more = "")
{
    return "[General]\nSSLPort=" + std::to_string(port) + "\n" + more;
}

// Counts matches that do not overlap, since each search resumes after the end of the previous
// match: "aaa" holds "aa" once.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace

// One TLS connection carries the login, the listing, the peer description and bulk data both ways;
// the client must still end promptly on SIGTERM.
TEST(Tls, DeviceIsUsedOverTlsWithDataIntactAndThePeerDescribed)
{
    UseRig rig;
    std::vector<std::string> arguments = {"--name", kServerName, "--hostname", kHostName};
    for (const auto& a : tlsServerArguments())
        arguments.push_back(a);
    ASSERT_NO_FATAL_FAILURE(rig.startServer(arguments));
    ASSERT_TRUE(rig.command("emulate 5 loopback " + kIdentity + " product=Loop"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient(tlsConfig(rig.port, "SSLCAFile=" + kCa + "\n")));
    // The login came inside TLS: the server decrypted it.
    EXPECT_NE(rig.server->output().find("TLS conn=1 version=TLSv1.2 client=none"), std::string::npos)
        << rig.diagnostics();
    EXPECT_NE(rig.server->output().find("RECV type=0 "), std::string::npos);
    ASSERT_TRUE(rig.waitForListing("Loop")) << rig.diagnostics();

    const std::string info = rig.request("GET_SSL_PEER_INFO_STRING,1").out;
    EXPECT_NE(info.find("issuer name       : CN=qzcl test CA"), std::string::npos) << info;
    EXPECT_NE(info.find("subject name      : CN=tls-server.invalid"), std::string::npos) << info;
    // Exactly one line feed: the whole peer description is a single line ending in it.
    EXPECT_EQ(countOf(info, "\n"), 1u) << info;

    ASSERT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    auto endpoints = enumerate(*kernel);
    ASSERT_TRUE(endpoints) << kernel->error();
    auto bulkOut = findEndpoint(*endpoints, 2, false);
    auto bulkIn = findEndpoint(*endpoints, 2, true);
    ASSERT_TRUE(bulkOut && bulkIn);
    // Seeds 1 and 2 give the 1-byte and 65536-byte transfers different contents.
    uint32_t seed = 1;
    for (size_t size : {size_t(1), size_t(65536)}) {
        const std::vector<uint8_t> data = pattern(size, seed++);
        auto out = kernel->bulkOut(bulkOut->address, data);
        ASSERT_TRUE(out) << kernel->error();
        EXPECT_EQ(out->pdu.status(), 0);
        // The device echoes what was written, so reading the same size back must return the
        // written bytes.
        auto in = kernel->bulkIn(bulkIn->address, static_cast<int32_t>(size));
        ASSERT_TRUE(in) << kernel->error();
        EXPECT_EQ(in->data, data) << size << " bytes";
    }

    // TLS connections up: SIGTERM still ends the client promptly and cleanly.
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.client->signal(SIGTERM));
    EXPECT_EQ(rig.client->wait(scaledTimeout(5s)), ExitStatus::code(0));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, scaledTimeout(2s));
    // After the exit no client answers, so the reply holds no issuer.
    EXPECT_EQ(rig.request("GET_SSL_PEER_INFO_STRING,1").out.find("issuer"), std::string::npos);
}

// Without SSLPort the connection is plain, and the peer description is empty, leaving only the
// line feed.
TEST(Tls, PlainConnectionHasNoPeerInfo)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({}));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    EXPECT_EQ(rig.request("GET_SSL_PEER_INFO_STRING,1").out, "\n");
}

// One outcome of connecting, described by the server's setup, the client's TLS settings and what
// the log and the server should show.
struct OutcomeCase {
    const char* name;
    std::string serverCert;      // fixture name of the server's certificate
    bool askClientCert;          // the server asks for a client certificate
    std::string config;          // after SSLPort; CAFILE stands for the CA path, FIXTURES for the directory
    std::vector<std::string> logTexts;   // in this order; PORT stands for the server's port
    std::string serverNote;      // a line the server prints; "" for none expected
    // Texts logged on another thread (their place among the others is not
    // fixed) and how often.
    std::vector<std::pair<std::string, size_t>> counts = {};
};

// GoogleTest prints a failing parameter with this, giving only the case name instead of every
// field.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class TlsOutcome : public testing::TestWithParam<OutcomeCase> {};

std::string expand(std::string text, int port)
{
    for (auto [key, value] : {std::pair<std::string, std::string>{"CAFILE", kCa}, {"FIXTURES", kFixtures},
                              {"PORT", std::to_string(port)}})
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

// The client is started here by hand with no wait for a listing, since several cases expect the
// connection to fail.
TEST_P(TlsOutcome, ConnectingLogsTheOutcome)
{
    const OutcomeCase& c = GetParam();
    UseRig rig;
    std::vector<std::string> arguments = tlsServerArguments(c.serverCert);
    // With the test CA given, the server asks for a client certificate and verifies it against
    // that CA.
    if (c.askClientCert) {
        arguments.push_back("--tls-client-ca");
        arguments.push_back(kCa);
    }
    ASSERT_NO_FATAL_FAILURE(rig.startServer(arguments));
    // Each case's settings go after SSLPort in [General] and before [Settings], where the only
    // manual hub is this server.
    rig.sb.writeFile(kConfig, "[General]\nLanguage=EN-US\nSSLPort=" + std::to_string(rig.port) + "\n" +
                                  expand(c.config, rig.port) + "[Settings]\nManualHubs=127.0.0.1:" +
                                  std::to_string(rig.port) + "\n");
    rig.client = rig.sb.spawn(Command({kQzcl, "-c", kConfig, "-l", kLog}));

    // The outcome shows at the server, or, for a connection that fails before
    // it, within a few seconds of the manual hubs' start (one second in).
    if (!c.serverNote.empty()) {
        EXPECT_TRUE(rig.server->waitForLine(expand(c.serverNote, rig.port), 10s)) << rig.diagnostics();
    } else {
        // No line is expected at the server, so enough time passes for the failure to reach the
        // log.
        std::this_thread::sleep_for(scaledTimeout(4s));
    }
    // Records of the connect thread are written for certain at exit.
    ASSERT_TRUE(rig.client->signal(SIGTERM));
    EXPECT_EQ(rig.client->wait(scaledTimeout(5s)), ExitStatus::code(0));
    const std::string log = rig.log();
    // Each text must occur after the end of the previous one, so kPasswordRequired listed four
    // times needs four separate occurrences, in that order.
    size_t from = 0;
    for (const auto& t : c.logTexts) {
        const std::string text = expand(t, rig.port);
        const size_t at = log.find(text, from);
        ASSERT_NE(at, std::string::npos) << text << "\n" << rig.diagnostics();
        from = at + text.size();
    }
    // Counted anywhere in the log, because these lines come from another thread and their place
    // among the rest varies.
    for (const auto& [text, n] : c.counts)
        EXPECT_EQ(countOf(log, text), n) << text << "\n" << log;
}

// Holds the FIXTURES placeholder, filled in per test by expand.
const std::string kEncrypted = "FIXTURES/client-encrypted.pem";
const std::string kPasswordRequired = "Password is required for Client Certificate " + kEncrypted;
const std::string kNoGui = "Unable to get password with no GUI";

INSTANTIATE_TEST_SUITE_P(
    Tls, TlsOutcome,
    testing::Values(
        OutcomeCase{"NoCaSetting", "server", false, "",
                    {"You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:PORT. In the client "
                     "right click USB Hubs->Advanced Settings->Certificate Authority File"},
                    ""},
        OutcomeCase{"MissingCaFile", "server", false, "SSLCAFile=/tmp/none.pem\n",
                    {"Error -0x3e00 loading CA certificate when connecting to 127.0.0.1:PORT, PK - Read/write of file "
                     "failed. Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File"},
                    ""},
        OutcomeCase{"ServerFromAnotherCa", "other-server", false, "SSLCAFile=CAFILE\n",
                    {"Error -0x2700 during SSL handshake when connecting to 127.0.0.1:PORT, X509 - Certificate "
                     "verification failed, e.g. CRL, CA or signature check failed"},
                    ""},
        OutcomeCase{"ClientCertificateChosenByHostAtAnItemStart", "server", true,
                    "SSLCAFile=CAFILE\nSSLClientCert=x127.0.0.1:PORT|/tmp/wrong.pem,127.0.0.1:PORT|FIXTURES/client.pem,"
                    "/tmp/default.pem\n",
                    {"Using ClientSSLCert at FIXTURES/client.pem"},
                    "TLS conn=1 version=TLSv1.2 client=/CN=qzcl test client"},
        OutcomeCase{"DefaultClientCertificate", "server", true,
                    "SSLCAFile=CAFILE\nSSLClientCert=10.0.0.1:PORT|/tmp/wrong.pem,FIXTURES/client.pem\n",
                    {"Using ClientSSLCert at FIXTURES/client.pem"},
                    "TLS conn=1 version=TLSv1.2 client=/CN=qzcl test client"},
        OutcomeCase{"EncryptedKeyInTheConsole", "server", true, "SSLCAFile=CAFILE\nSSLClientCert=" + kEncrypted + "\n",
                    {"Using ClientSSLCert at " + kEncrypted, kPasswordRequired, kPasswordRequired, kPasswordRequired,
                     kPasswordRequired, "Error, password required for certificate " + kEncrypted + ", but none provided"},
                    "",
                    {{kNoGui, 3}}}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });
