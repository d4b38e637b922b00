// qzcl-simserver: the simulated USB server as a program, driven through its
// standard input and reporting on its standard output (see README.md).
#include "SimCommandProcessor.h"
#include "SimMdnsResponder.h"
#include "SimMessageTypes.h"
#include "SimServer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using namespace simserver;

namespace {

// One lock for all printing, so lines from the observers, the responder and the command loop never
// interleave.
std::mutex outputMutex;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Each line is flushed, so a reader of the pipe sees it at once.
    std::fflush(stdout);
}

void usage()
{
    std::fputs(
        "usage: qzcl-simserver [--address A] [--port N] [--compression raw|lz4|auto]\n"
        "                      [--hex-limit N] [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]\n"
        "                      [--dial HOST:PORT [--dial-source-port N]] [--login-answer-ms MS]\n"
        "                      [--KEY VALUE ...]\n"
        "                      [--mdns TYPE [--mdns-name TEXT] [--mdns-instance LABEL]\n"
        "                       [--mdns-ipv4 A] [--mdns-ipv6 A] [--mdns-port N] [--mdns-flood N]]\n"
        "KEY: a login-ack setting (protocol name serial uuid version remote-admin hostname\n"
        "     interface lumeno-available lumeno-enabled lumeno-id lumeno-pin\n"
        "     lumeno-authorized uasp len). Commands are read from standard input.\n"
        "--mdns answers multicast DNS questions for the service type on UDP 5353;\n"
        "--mdns-flood answers each N times, each answer naming another address.\n"
        "--login-answer-ms answers each login MS milliseconds after it came, as a busy server does.\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    SimServer::Options options;
    LoginAckSettings ack;
    Compression compression = Compression::Auto;
    uint64_t hexLimit = 0;
    uint64_t loginAnswerMs = 0;
    std::optional<MdnsAnnouncement> mdns;
    std::optional<uint16_t> mdnsPort;
    unsigned mdnsFlood = 0;
    // Any mDNS option creates the announcement; the responder starts only if one exists.
    auto announcement = [&]() -> MdnsAnnouncement& {
        if (!mdns)
            mdns.emplace();
        return *mdns;
    };

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        // Every argument must be an option; a bare word is an error with exit code 2.
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "qzcl-simserver: unexpected argument %s\n", arg.c_str());
            usage();
            return 2;
        }
        std::string key = arg.substr(2);
        std::string value;
        // Both --key=value and --key value are accepted.
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
        } else if (i + 1 < argc) {
            // The next argument becomes the value even if it begins with --.
            value = argv[++i];
        } else {
            std::fprintf(stderr, "qzcl-simserver: %s needs a value\n", arg.c_str());
            return 2;
        }

        // Each branch sets ok and the text to print if ok is false; error is also filled on
        // success but printed only on failure.
        std::string error;
        uint64_t number = 0;
        bool ok = true;
        if (key == "address") {
            options.address = value;
        } else if (key == "port") {
            ok = SimCommandProcessor::parseNumber(value, 65535, number);
            options.port = static_cast<uint16_t>(number);
            error = "bad port " + value;
        } else if (key == "tls-cert") {
            options.tls.certificate = value;
        } else if (key == "tls-key") {
            options.tls.key = value;
        } else if (key == "tls-client-ca") {
            options.tls.clientCa = value;
        } else if (key == "dial") {
            options.dial = value;
        } else if (key == "dial-source-port") {
            ok = SimCommandProcessor::parseNumber(value, 65535, number);
            options.dialSourcePort = static_cast<uint16_t>(number);
            error = "bad source port " + value;
        } else if (key == "login-answer-ms") {
            ok = SimCommandProcessor::parseNumber(value, 60000, loginAnswerMs);
            error = "bad login answer time " + value;
        } else if (key == "hex-limit") {
            ok = SimCommandProcessor::parseNumber(value, SIZE_MAX, hexLimit);
            error = "bad hex limit " + value;
        } else if (key == "compression") {
            ok = value == "raw" || value == "lz4" || value == "auto";
            // An unknown value maps to Auto here, but ok is false, so the program exits.
            compression = value == "raw" ? Compression::Raw
                          : value == "lz4" ? Compression::Lz4 : Compression::Auto;
            error = "bad compression " + value;
        } else if (key == "mdns") {
            announcement().serviceType = value;
        } else if (key == "mdns-name") {
            announcement().txtName = value;
            ok = value.size() < 256;
            error = "mDNS name too long";
        } else if (key == "mdns-instance") {
            announcement().instance = value;
            // The instance must be 1 to 63 bytes, the size of one DNS label.
            ok = !value.empty() && value.size() < 64;
            error = "bad mDNS instance " + value;
        } else if (key == "mdns-ipv4") {
            // inet_pton returns 1 only for a valid address and writes its 4 bytes straight into
            // the announcement.
            ok = ::inet_pton(AF_INET, value.c_str(), announcement().ipv4.data()) == 1;
            error = "bad IPv4 address " + value;
        } else if (key == "mdns-ipv6") {
            // The IPv6 address is optional, so it is created before inet_pton fills it.
            announcement().ipv6.emplace();
            ok = ::inet_pton(AF_INET6, value.c_str(), announcement().ipv6->data()) == 1;
            error = "bad IPv6 address " + value;
        } else if (key == "mdns-flood") {
            ok = SimCommandProcessor::parseNumber(value, 1000000, number);
            mdnsFlood = static_cast<unsigned>(number);
            // A flood count alone still creates the announcement, so the responder starts with its
            // default fields.
            announcement();
            error = "bad flood count " + value;
        } else if (key == "mdns-port") {
            ok = SimCommandProcessor::parseNumber(value, 65535, number);
            mdnsPort = static_cast<uint16_t>(number);
            error = "bad port " + value;
        } else {
            // Any other key is a login-ack setting; applyAckSetting decides whether the key is
            // known and fills error.
            ok = SimCommandProcessor::applyAckSetting(ack, key, value, error);
        }
        if (!ok) {
            std::fprintf(stderr, "qzcl-simserver: %s\n", error.c_str());
            return 2;
        }
    }

    SimServer server(options);
    server.setLoginAck(ack);
    server.setCompression(compression);
    // Set before the server starts, so that a dialled connection's first
    // login is answered late too.
    server.setAnswerDelay(msg::kLogin, std::chrono::milliseconds(loginAnswerMs));
    // The program reports each message as it arrives and never looks one up
    // again: keeping them all would grow without end (a disk's writes are
    // 120 KiB each) and put every message's data in fresh memory.
    server.setKeepReceived(false);
    const size_t limit = static_cast<size_t>(hexLimit);
    server.setReceiveObserver([limit](const SimServer::Received& received) {
        printLine(SimCommandProcessor::formatReceived(received, limit));
    });
    server.setNoteObserver(printLine);

    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "qzcl-simserver: %s\n", error.c_str());
        return 1;
    }
    // PORT is printed only after start succeeds, so a test can wait for this line before
    // connecting.
    printLine("PORT " + std::to_string(server.port()));

    std::unique_ptr<SimMdnsResponder> responder;
    if (mdns) {
        // The mDNS answers name the server's own port unless --mdns-port was given.
        mdns->port = mdnsPort ? *mdnsPort : server.port();
        responder = std::make_unique<SimMdnsResponder>(*mdns);
        responder->setNoteObserver(printLine);
        responder->setFlood(mdnsFlood);
        if (!responder->start(&error)) {
            std::fprintf(stderr, "qzcl-simserver: mDNS: %s\n", error.c_str());
            return 1;
        }
        printLine("MDNS " + mdns->serviceType);
    }

    // The end of standard input ends the program, so a test that goes away
    // never leaves a server behind.
    SimCommandProcessor commands(server);
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        // mdns on and mdns off are handled here rather than by the command processor; without a
        // responder they answer ERR.
        if (line == "mdns on" || line == "mdns off") {
            if (responder)
                responder->setAnswering(line == "mdns on");
            printLine(responder ? "OK" : "ERR no mDNS responder");
            continue;
        }
        // execute sets quit, which ends the loop after its answer is printed.
        printLine(commands.execute(line, quit));
    }
    // On end of input or quit, the responder and then the server are stopped before the program
    // exits with 0.
    if (responder)
        responder->stop();
    server.stop();
    return 0;
}
