// qzcl-simserver: the simulated USB server as a program, driven through its
// standard input and reporting on its standard output (see README.md).
#include "SimCommandProcessor.h"
#include "SimServer.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

using namespace simserver;

namespace {

std::mutex outputMutex;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void usage()
{
    std::fputs(
        "usage: qzcl-simserver [--address A] [--port N] [--compression raw|lz4|auto]\n"
        "                      [--hex-limit N] [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]]\n"
        "                      [--dial HOST:PORT] [--KEY VALUE ...]\n"
        "KEY: a login-ack setting (protocol name serial uuid version remote-admin hostname\n"
        "     interface lumeno-available lumeno-enabled lumeno-id lumeno-pin\n"
        "     lumeno-authorized uasp len). Commands are read from standard input.\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    SimServer::Options options;
    LoginAckSettings ack;
    Compression compression = Compression::Auto;
    uint64_t hexLimit = 0;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        }
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "qzcl-simserver: unexpected argument %s\n", arg.c_str());
            usage();
            return 2;
        }
        std::string key = arg.substr(2);
        std::string value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "qzcl-simserver: %s needs a value\n", arg.c_str());
            return 2;
        }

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
        } else if (key == "hex-limit") {
            ok = SimCommandProcessor::parseNumber(value, SIZE_MAX, hexLimit);
            error = "bad hex limit " + value;
        } else if (key == "compression") {
            ok = value == "raw" || value == "lz4" || value == "auto";
            compression = value == "raw" ? Compression::Raw
                          : value == "lz4" ? Compression::Lz4 : Compression::Auto;
            error = "bad compression " + value;
        } else {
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
    printLine("PORT " + std::to_string(server.port()));

    // The end of standard input ends the program, so a test that goes away
    // never leaves a server behind.
    SimCommandProcessor commands(server);
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line))
        printLine(commands.execute(line, quit));
    server.stop();
    return 0;
}
