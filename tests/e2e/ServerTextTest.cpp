// Texts a server sends, seen where they come out of the real client: the
// client-state document stays well-formed, the replies on a terminal carry no
// controls, and letters outside ASCII survive whatever the locale says.
#include "E2ePaths.h"
#include "Sandbox.h"
#include "SimServerProcess.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;
using namespace sandbox;
using namespace std::chrono_literals;

namespace {

// The server's id for this client's connection, and another client's.
const std::string kClientUuid = "0102030405060708090a0b0c0d0e0f10";
const std::string kOtherUuid = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string R = "\xef\xbf\xbd";  // U+FFFD

struct Rig {
    Sandbox sb;
    std::shared_ptr<SandboxProcess> server;
    std::shared_ptr<SandboxProcess> client;
    int port = 0;

    // The server with these login-ack options and devices, and the client
    // with `env` once it is ready on the connection.
    void start(const std::vector<std::string>& ack, const std::vector<std::string>& devices,
               const std::vector<std::string>& env = {})
    {
        std::vector<std::string> arguments = {"--uuid", kClientUuid};
        arguments.insert(arguments.end(), ack.begin(), ack.end());
        const SimServerProcess started = startSimServer(sb, arguments);
        server = started.process;
        port = started.port;
        if (port == 0)
            return;
        for (const std::string& device : devices)
            ASSERT_TRUE(simCommand(*server, "device add " + device)) << server->output();
        sb.writeFile(kConfig, "[General]\nLanguage=EN-US\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) +
                                  "\n");
        Command qzcl({kQzcl, "-c", kConfig, "-l", kLog});
        qzcl.env = env;
        client = sb.spawn(qzcl);
        ASSERT_TRUE(server->waitForLine(std::regex("^RECV type=9 .*"), 6s)) << server->output() << "\nlog: " << log();
    }

    RunResult request(const std::string& text, const std::vector<std::string>& env = {})
    {
        Command qzcl({kQzcl, "-t", text});
        qzcl.env = env;
        return sb.run(qzcl, 8s);
    }

    // The reply once it holds `part`, else the last one.
    std::string requestUntil(const std::string& text, const std::string& part)
    {
        std::string reply;
        waitUntil(
            [&] {
                reply = request(text).out;
                return reply.find(part) != std::string::npos;
            },
            6s);
        return reply;
    }

    std::string log() const { return sb.readFile(kLog).value_or("(no log)"); }
};

// The code points of UTF-8 text; an invalid sequence gives 0xFFFFFFFF.
std::vector<uint32_t> codePoints(const std::string& text)
{
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            points.push_back(0xFFFFFFFF);
            ++i;
            continue;
        }
        uint32_t c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        points.push_back(c);
        i += n;
    }
    return points;
}

// The first character XML 1.0 cannot carry, or an empty text.
std::string notXml(const std::string& text)
{
    for (uint32_t c : codePoints(text)) {
        const bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                        (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!ok)
            return "U+" + std::to_string(c);
    }
    return "";
}

// The first control a terminal would obey (C0 but the line feed, DEL, C1).
std::string firstControl(const std::string& text)
{
    for (uint32_t c : codePoints(text))
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0xFFFFFFFF)
            return "U+" + std::to_string(c);
    return "";
}

// The attributes of the client-state document's connection and devices by
// name; "parsed" is "1" when tinyxml2 read it.
std::map<std::string, std::string> stateAttributes(const std::string& xml)
{
    std::map<std::string, std::string> out;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS || doc.RootElement() == nullptr)
        return out;
    out["parsed"] = "1";
    for (auto* server = doc.RootElement()->FirstChildElement(); server; server = server->NextSiblingElement())
        for (auto* e = server->FirstChildElement(); e; e = e->NextSiblingElement())
            for (auto* a = e->FirstAttribute(); a; a = a->Next())
                out[std::string(e->Name()) + "." + a->Name()] = a->Value();
    return out;
}

}  // namespace

// Escape sequences, bells, line breaks and U+FFFE/U+FFFF in every text of the
// login and of a device record: the document still parses and holds only XML
// characters, and no reply brings a control to the terminal.
TEST(ServerTexts, ControlsAndNonXmlCharactersNeverLeaveTheClient)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start(
        {"--name", "Lab%1B[2J%07", "--hostname", "labhost%0A", "--serial", "SER%EF%BF%BE", "--interface",
         "eth%C2%9B0"},
        {"5 vid=0x0403 pid=0x0001 vendor=Acme%1B]0;owned%07 product=Disk%EF%BF%BF nickname=Nick%08 "
         "serial=SN%0D1 client-id=bob%1B[A bound-host=pc%7F ip=0x0700000a state=3 bound-uuid=" +
         kOtherUuid}));

    const std::string list = rig.requestUntil("LIST", "Nick");
    EXPECT_NE(list.find("Lab" + R + "[2J" + R + " (labhost" + R + ":" + std::to_string(rig.port) + ")"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("Nick" + R + " (labhost" + R + ".5) (In-use by:bob" + R + "[A at 10.0.0.7)"),
              std::string::npos)
        << list;
    const std::string info = rig.request("DEVICE INFO,labhost" + R + ".5").out;
    EXPECT_NE(info.find("VENDOR: Acme" + R + "]0;owned" + R + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("PRODUCT: Disk" + R + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("SERIAL: SN" + R + "1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("(pc" + R + ")"), std::string::npos) << info;
    const std::string server = rig.request("SERVER INFO,Lab" + R + "[2J" + R).out;
    EXPECT_NE(server.find("INTERFACE: eth" + R + "0\n"), std::string::npos) << server;
    EXPECT_NE(server.find("SERIAL NUMBER: SER" + R + "\n"), std::string::npos) << server;
    for (const std::string* reply : {&list, &info, &server})
        EXPECT_EQ(firstControl(*reply), "") << *reply;

    const std::string xml = rig.request("GET CLIENT STATE").out;
    EXPECT_EQ(notXml(xml), "") << xml;
    std::map<std::string, std::string> state = stateAttributes(xml);
    ASSERT_EQ(state["parsed"], "1") << xml;
    EXPECT_EQ(state["connection.serverName"], "Lab" + R + "[2J" + R);
    EXPECT_EQ(state["connection.hostname"], "labhost" + R);
    EXPECT_EQ(state["connection.serverSerial"], "SER" + R);
    EXPECT_EQ(state["connection.interfaceName"], "eth" + R + "0");
    EXPECT_EQ(state["device.vendor"], "Acme" + R + "]0;owned" + R);
    EXPECT_EQ(state["device.product"], "Disk" + R);
    EXPECT_EQ(state["device.nickname"], "Nick" + R);
    EXPECT_EQ(state["device.deviceSerial"], "SN" + R + "1");
    EXPECT_EQ(state["device.clientId"], "bob" + R + "[A");
    EXPECT_EQ(state["device.boundClientHostname"], "pc" + R);
}

// A server's message, whose lines the client keeps for the user, is one
// record of the log: it starts no line of the server's choosing there.
TEST(ServerTexts, AServersMessageStartsNoLineOfTheLog)
{
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start({}, {}));
    const std::string forged = "2026-01-01 00:00:00 ERROR :forged";
    std::string hex(64, '0');
    for (unsigned char c : "Maintenance at noon\n" + forged)
        hex += "0123456789abcdef"[c >> 4] + std::string(1, "0123456789abcdef"[c & 15]);
    ASSERT_TRUE(simCommand(*rig.server, "send 45 data=" + hex)) << rig.server->output();
    EXPECT_TRUE(waitUntil(
        [&] { return rig.log().find("Maintenance at noon\\n" + forged + "\n") != std::string::npos; }, 6s))
        << rig.log();
    std::istringstream log(rig.log());
    for (std::string line; std::getline(log, line);)
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

// Letters outside ASCII in every text of the login and of a device record,
// with the client and each request in a locale that cannot show them: the
// replies are UTF-8 and whole, and a request naming them finds them.
TEST(ServerTexts, NonAsciiTextsTravelAsUtf8WhateverTheLocale)
{
    Rig rig;
    const std::string kueche = "K\xc3\xbc" "che";
    ASSERT_NO_FATAL_FAILURE(rig.start(
        {"--name", kueche, "--hostname", "k\xc3\xbc" "chen-pc", "--serial", "S\xc3\x89R-1", "--interface",
         "wl\xc3\xa4n0"},
        {"5 vid=0x0403 pid=0x0001 vendor=M\xc3\xbcller product=Ger\xc3\xa4t nickname=Sch\xc3\xa4tzchen "
         "serial=N\xc2\xba\x35 client-id=j\xc3\xbcrgen bound-host=j\xc3\xbcrgens-pc ip=0x0700000a state=3 bound-uuid=" +
         kOtherUuid},
        {"LANG=C"}));
    const std::string port = std::to_string(rig.port);
    const std::string address = "k\xc3\xbc" "chen-pc.5";

    ASSERT_NE(rig.requestUntil("LIST", "Sch\xc3\xa4tzchen").find("Sch\xc3\xa4tzchen"), std::string::npos)
        << rig.log();
    const std::vector<std::vector<std::string>> locales = {{"LANG=C"}, {"LANG="}, {"LANG=C.UTF-8", "LC_ALL=C"}};
    for (const std::vector<std::string>& env : locales) {
        SCOPED_TRACE(env.back());
        const RunResult list = rig.request("LIST", env);
        EXPECT_EQ(list.status, ExitStatus::code(0));
        EXPECT_NE(list.out.find(kueche + " (k\xc3\xbc" "chen-pc:" + port + ") \n"), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("Sch\xc3\xa4tzchen (" + address + ") (In-use by:j\xc3\xbcrgen at 10.0.0.7)\n"),
                  std::string::npos)
            << list.out;

        const std::string info = rig.request("DEVICE INFO," + address, env).out;
        EXPECT_EQ(info, "ADDRESS: " + address +
                            "\nVENDOR: M\xc3\xbcller\nVENDOR ID: 0x0403\nPRODUCT: Ger\xc3\xa4t\nPRODUCT ID: 0x0001\n"
                            "SERIAL: N\xc2\xba\x35\nNICKNAME: Sch\xc3\xa4tzchen\n"
                            "IN USE BY: j\xc3\xbcrgen AT 10.0.0.7 (j\xc3\xbcrgens-pc)\n\n");

        const std::string server = rig.request("SERVER INFO," + kueche, env).out;
        EXPECT_EQ(server.rfind("NAME: " + kueche + "\n", 0), 0u) << server;
        EXPECT_NE(server.find("INTERFACE: wl\xc3\xa4n0\n"), std::string::npos) << server;
        EXPECT_NE(server.find("SERIAL NUMBER: S\xc3\x89R-1\n"), std::string::npos) << server;

        std::map<std::string, std::string> state = stateAttributes(rig.request("GET CLIENT STATE", env).out);
        ASSERT_EQ(state["parsed"], "1");
        EXPECT_EQ(state["connection.serverName"], kueche);
        EXPECT_EQ(state["connection.hostname"], "k\xc3\xbc" "chen-pc");
        EXPECT_EQ(state["connection.serverSerial"], "S\xc3\x89R-1");
        EXPECT_EQ(state["connection.interfaceName"], "wl\xc3\xa4n0");
        EXPECT_EQ(state["device.vendor"], "M\xc3\xbcller");
        EXPECT_EQ(state["device.product"], "Ger\xc3\xa4t");
        EXPECT_EQ(state["device.nickname"], "Sch\xc3\xa4tzchen");
        EXPECT_EQ(state["device.deviceSerial"], "N\xc2\xba\x35");
        EXPECT_EQ(state["device.clientId"], "j\xc3\xbcrgen");
        EXPECT_EQ(state["device.boundClientHostname"], "j\xc3\xbcrgens-pc");
    }

    // A nickname given on the command line reaches the server as UTF-8.
    EXPECT_EQ(rig.request("DEVICE RENAME," + address + ",B\xc3\xbc" "ro", {"LANG=C"}).out, "OK\n");
    EXPECT_TRUE(rig.server->waitForLine(std::regex("^RECV type=42 .*"), 5s)) << rig.server->output();
    const std::string out = rig.server->output();
    const size_t at = out.find("RECV type=42 ");
    ASSERT_NE(at, std::string::npos);
    // 33-34 vendor id, 35-36 product id, 37-40 address, then the nickname.
    EXPECT_NE(out.find("data=03040100" "05000000" "42c3bc726f00", at), std::string::npos) << out.substr(at, 200);
}
