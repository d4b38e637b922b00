#pragma once

#include "LoginAckSettings.h"
#include "SimDevice.h"
#include "SimServer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simserver {

// The line commands of the qzcl-simserver program (see README.md): one line
// in, one reply line out ("OK" or "ERR <why>").
class SimCommandProcessor {
public:
    explicit SimCommandProcessor(SimServer& server) : server_(server) {}

    // quit is set when the line asks the program to end.
    std::string execute(const std::string& line, bool& quit);

    // key=value settings shared by the command line and the commands.
    static bool applyAckSetting(LoginAckSettings& settings, const std::string& key,
                                const std::string& value, std::string& error);
    static bool applyDeviceSetting(SimDevice& device, const std::string& key,
                                   const std::string& value, std::string& error);

    // "RECV type=.. handle=.. address=.. len=.. timeout=.. compressed=.. conn=.. data=<hex>";
    // hexLimit 0 prints all data, otherwise at most that many bytes then "...".
    static std::string formatReceived(const SimServer::Received& received, size_t hexLimit);

    static std::string toHex(const uint8_t* data, size_t size);
    static bool fromHex(const std::string& text, std::vector<uint8_t>& out);
    // Decimal or 0x-prefixed hexadecimal, at most max.
    static bool parseNumber(const std::string& text, uint64_t max, uint64_t& out);
    // Values may carry %XX escapes, so that texts can hold blanks.
    static std::string unescape(const std::string& text);

private:
    std::string deviceCommand(const std::vector<std::string>& words);
    std::string sendCommand(const std::vector<std::string>& words);
    std::string emulateCommand(const std::vector<std::string>& words);

    SimServer& server_;
};

}  // namespace simserver
