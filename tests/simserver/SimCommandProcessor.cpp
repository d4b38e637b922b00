/*
 * Turns one text command line into calls on the SimServer and returns a one-line reply. execute
 * splits the line into blank-separated words and dispatches on the first word. It handles most
 * verbs inline and passes device, send and emulate to their own methods. The key=value words of
 * those commands go through applyAckSetting or applyDeviceSetting, which unescape %XX and check
 * each number against the limit of its field through parseNumber. The words of a command are
 * parsed before the server is called, so a malformed line gets an ERR reply without reaching the
 * server.
 */
#include "SimCommandProcessor.h"

#include "SimFrameCodec.h"
#include "SimLoopbackDevice.h"
#include "SimPassthroughDevice.h"
#include "SimStorageDevice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace simserver {

namespace {

// Upper bound in milliseconds for the delay and kick arguments; 60000 ms is one minute.
constexpr uint64_t kMaxDelayMs = 60000;
// Cap on the MiB count of "emulate ADDR storage MIB"; emulateCommand shifts it left by 20 to get
// bytes, so 1024 * 1024 MiB is 1 TiB.
constexpr uint64_t kMaxStorageMiB = 1024 * 1024;

// Stream extraction splits on any run of whitespace, so leading, trailing or repeated blanks give
// no empty words: "  send   1 " gives {"send", "1"}. A value that holds a blank must therefore
// write it as %20 for unescape.
std::vector<std::string> splitWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Splits at the first '=', so "data=a=b" gives key "data" and value "a=b". A word with no '=', or
// one starting with '=', is rejected, while an empty value such as "name=" is accepted.
bool splitPair(const std::string& word, std::string& key, std::string& value)
{
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    key = word.substr(0, eq);
    value = word.substr(eq + 1);
    return true;
}

// Integer promotion makes ~T(0) negative for narrow types, and the cast turns it back into T's
// largest value (255 for uint8_t, 65535 for uint16_t). parseNumber then rejects anything the
// narrowing cast below would cut off. On failure the field is left unchanged.
template <typename T>
bool setNumber(T& field, const std::string& value, std::string& error)
{
    uint64_t n = 0;
    if (!SimCommandProcessor::parseNumber(value, static_cast<T>(~T(0)), n)) {
        error = "bad number " + value;
        return false;
    }
    field = static_cast<T>(n);
    return true;
}

// Only the exact strings "0" and "1" are accepted, so "true" or "01" fail.
bool setBool(bool& field, const std::string& value, std::string& error)
{
    if (value != "0" && value != "1") {
        error = "expected 0 or 1, got " + value;
        return false;
    }
    field = value == "1";
    return true;
}

// Dashes are dropped first, so a UUID may be written in its dashed form. The remaining hex must
// decode to exactly N bytes, which is 32 digits for a 16-byte array, or the field is left
// unchanged.
template <size_t N>
bool setBytes(std::array<uint8_t, N>& field, const std::string& value, std::string& error)
{
    std::string digits;
    for (char c : value)
        if (c != '-')
            digits += c;
    std::vector<uint8_t> raw;
    if (!SimCommandProcessor::fromHex(digits, raw) || raw.size() != N) {
        error = "expected " + std::to_string(N) + " hex bytes, got " + value;
        return false;
    }
    std::copy(raw.begin(), raw.end(), field.begin());
    return true;
}

// An unknown word leaves mode unchanged and returns false, without setting any error text.
bool parseCompression(const std::string& word, Compression& mode)
{
    if (word == "raw")
        mode = Compression::Raw;
    else if (word == "lz4")
        mode = Compression::Lz4;
    else if (word == "auto")
        mode = Compression::Auto;
    else
        return false;
    return true;
}

// Accepts exactly two words whose second is "on" or "off". Anything else makes execute fall
// through to its later checks and, in the end, to the unknown-command reply.
bool parseSwitch(const std::vector<std::string>& words, bool& on)
{
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off"))
        return false;
    on = words[1] == "on";
    return true;
}

// Maps a server call's boolean result to "OK", or to "ERR " followed by a fixed reason.
std::string reply(bool ok, const std::string& failure)
{
    return ok ? "OK" : "ERR " + failure;
}

}  // namespace

// Each verb is tested together with its word count, so a known verb with the wrong number of words
// falls through to "ERR unknown command" with the whole line echoed. quit, device, send, emulate
// and ack are matched on the verb alone.
std::string SimCommandProcessor::execute(const std::string& line, bool& quit)
{
    std::vector<std::string> words = splitWords(line);
    if (words.empty())
        return "ERR empty command";
    const std::string& verb = words[0];
    bool on = false;

    if (verb == "quit") {
        quit = true;
        return "OK";
    }
    if (verb == "device")
        return deviceCommand(words);
    if (verb == "send")
        return sendCommand(words);
    if (verb == "emulate")
        return emulateCommand(words);
    if (verb == "ignore" && words.size() == 2) {
        // The type must fit a byte, and the no-op handler replaces whatever answer the server
        // would give to that type.
        uint64_t type = 0;
        if (!parseNumber(words[1], 255, type))
            return "ERR bad type " + words[1];
        // Still logged as received; the test answers it, or not, itself.
        server_.setHandler(static_cast<uint8_t>(type), [](const SimMessage&) {});
        return "OK";
    }
    if (verb == "delay" && words.size() == 3) {
        uint64_t type = 0;
        uint64_t ms = 0;
        if (!parseNumber(words[1], 255, type) || !parseNumber(words[2], kMaxDelayMs, ms))
            return "ERR usage: delay TYPE MS";
        // delay TYPE MS: both values are bounded, the type by 255 and the delay by kMaxDelayMs.
        server_.setAnswerDelay(static_cast<uint8_t>(type), std::chrono::milliseconds(ms));
        return "OK";
    }
    // bind-fail ADDR off|STATUS: "off" clears the failure for that address, and any other third
    // word must be a status number.
    if (verb == "bind-fail" && words.size() == 3) {
        uint64_t address = 0;
        if (!parseNumber(words[1], UINT32_MAX, address))
            return "ERR bad address " + words[1];
        if (words[2] == "off") {
            server_.setBindFailure(static_cast<uint32_t>(address), std::nullopt);
            return "OK";
        }
        // A negative status, or any number that fits 32 bits.
        const bool negative = !words[2].empty() && words[2][0] == '-';
        // Negative magnitudes may reach 0x80000000, so "-2147483648" gives INT32_MIN, while
        // positive values stop at INT32_MAX. "--5" fails because "-5" is not a number.
        uint64_t magnitude = 0;
        if (!parseNumber(negative ? words[2].substr(1) : words[2], negative ? 0x80000000u : INT32_MAX,
                         magnitude))
            return "ERR bad status " + words[2];
        // Negated in 64 bits, so 2147483648 does not overflow before it is narrowed to int32_t.
        const int64_t status = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        server_.setBindFailure(static_cast<uint32_t>(address), static_cast<int32_t>(status));
        return "OK";
    }
    if (verb == "kick" && (words.size() == 2 || words.size() == 3)) {
        uint64_t address = 0;
        // kick ADDR [MS]: with no third word, the delay stays 0.
        uint64_t delay = 0;
        if (!parseNumber(words[1], UINT32_MAX, address))
            return "ERR bad address " + words[1];
        if (words.size() == 3 && !parseNumber(words[2], kMaxDelayMs, delay))
            return "ERR bad delay " + words[2];
        return reply(server_.kick(static_cast<uint32_t>(address), std::chrono::milliseconds(delay)),
                     "not in use by the client");
    }
    if (verb == "bomb" && words.size() == 4) {
        // bomb COUNT TYPE SIZE: COUNT is at most 1000 and TYPE fits a byte. SIZE is bounded by
        // SimFrameCodec::kMaxSize less 33.
        uint64_t count = 0, type = 0, size = 0;
        if (!parseNumber(words[1], 1000, count) || !parseNumber(words[2], 255, type) ||
            !parseNumber(words[3], SimFrameCodec::kMaxSize - 33, size))
            return "ERR usage: bomb COUNT TYPE SIZE";
        return reply(server_.sendBomb(static_cast<unsigned>(count), static_cast<uint8_t>(type),
                                      static_cast<uint32_t>(size)),
                     "not sent");
    }
    if (verb == "device-flood" && (words.size() == 2 || words.size() == 3)) {
        // device-flood COUNT [FIRST]: FIRST defaults to 1 and COUNT is at most 1000000.
        uint64_t count = 0, first = 1;
        if (!parseNumber(words[1], 1000000, count) || (words.size() == 3 && !parseNumber(words[2], UINT32_MAX, first)))
            return "ERR usage: device-flood COUNT [FIRST]";
        return reply(server_.sendDeviceFlood(static_cast<unsigned>(count), static_cast<uint32_t>(first)), "not sent");
    }
    if (verb == "ack") {
        // Edits a copy of the current login-ack settings, so unnamed keys keep their values and a
        // bad key leaves the stored settings untouched. A bare "ack" stores them back unchanged.
        LoginAckSettings settings = server_.loginAck();
        for (size_t i = 1; i < words.size(); ++i) {
            std::string key, value, error;
            if (!splitPair(words[i], key, value))
                return "ERR expected key=value, got " + words[i];
            if (!applyAckSetting(settings, key, value, error))
                return "ERR " + error;
        }
        server_.setLoginAck(settings);
        return "OK";
    }
    // Verbs that take no arguments; with extra words they fall through to the unknown-command
    // reply, except "oversize-frame compressed" below.
    if (words.size() == 1) {
        if (verb == "login-ack")
            return reply(server_.sendLoginAck(), "not sent");
        if (verb == "ping-answer")
            return reply(server_.sendPingAnswer(), "not sent");
        if (verb == "time-request")
            return reply(server_.sendTimeRequest(), "not sent");
        if (verb == "corrupt-lz4")
            return reply(server_.sendCorruptLz4Frame(), "not sent");
        if (verb == "oversize-frame")
            return reply(server_.sendOversizeFrame(false), "not sent");
        if (verb == "renegotiate")
            return reply(server_.renegotiate(), "not renegotiating");
        if (verb == "close" || verb == "reset") {
            if (!server_.connected())
                return "ERR not connected";
            // The flag is true only for "reset", which is how closeConnection tells the two verbs
            // apart.
            server_.closeConnection(verb == "reset");
            return "OK";
        }
    }
    if (verb == "oversize-frame" && words.size() == 2 && words[1] == "compressed")
        return reply(server_.sendOversizeFrame(true), "not sent");
    if (verb == "silent" && parseSwitch(words, on)) {
        server_.setSilent(on);
        return "OK";
    }
    if (verb == "stall" && parseSwitch(words, on)) {
        server_.setStalled(on);
        return "OK";
    }
    if (verb == "close-after" && words.size() == 2) {
        // close-after N: N may be up to UINT32_MAX before it is cast to unsigned.
        uint64_t n = 0;
        if (!parseNumber(words[1], UINT32_MAX, n))
            return "ERR bad number " + words[1];
        server_.closeAfter(static_cast<unsigned>(n));
        return "OK";
    }
    if (verb == "compression" && words.size() == 2) {
        Compression mode = Compression::Auto;
        if (!parseCompression(words[1], mode))
            return "ERR expected raw, lz4 or auto";
        server_.setCompression(mode);
        return "OK";
    }
    if (verb == "raw" && words.size() == 2) {
        // The hex must have an even number of digits and no dashes (unlike UUID settings), and the
        // bytes go to sendRaw exactly as decoded.
        std::vector<uint8_t> bytes;
        if (!fromHex(words[1], bytes))
            return "ERR bad hex";
        return reply(server_.sendRaw(bytes), "not sent");
    }
    // Echoes the whole original line, blanks included, not just the verb.
    return "ERR unknown command: " + line;
}

// Handles "device report", "device remove ADDR" and "device add ADDR [key=value ...]". The address
// is parsed before the subcommand is checked, so "device foo x" reports a bad address rather than
// the usage text.
std::string SimCommandProcessor::deviceCommand(const std::vector<std::string>& words)
{
    if (words.size() == 2 && words[1] == "report")
        return reply(server_.reportDevices(), "not sent");
    if (words.size() < 3)
        return "ERR expected device add|remove ADDR or device report";
    uint64_t address = 0;
    if (!parseNumber(words[2], UINT32_MAX, address))
        return "ERR bad address " + words[2];
    // "remove" with extra words fails this test and then gets the usage error from the "add" check
    // below.
    if (words[1] == "remove" && words.size() == 3)
        return reply(server_.removeDevice(static_cast<uint32_t>(address)), "no such device");
    if (words[1] != "add")
        return "ERR expected device add|remove ADDR or device report";
    // Starts from SimDevice's defaults. Settings override only the fields they name, and no key
    // sets the address, so it stays the one given.
    SimDevice device;
    device.address = static_cast<uint32_t>(address);
    for (size_t i = 3; i < words.size(); ++i) {
        std::string key, value, error;
        if (!splitPair(words[i], key, value))
            return "ERR expected key=value, got " + words[i];
        if (!applyDeviceSetting(device, key, value, error))
            return "ERR " + error;
    }
    // Reached only after every setting has parsed, so a bad key adds nothing.
    server_.addDevice(device);
    return "OK";
}

// Creates a USB device of the given kind, fills the reported device record from that device's
// identity and descriptors, and then applies any key=value overrides before handing both to the
// server.
std::string SimCommandProcessor::emulateCommand(const std::vector<std::string>& words)
{
    const char* usage =
        "ERR expected emulate ADDR loopback|storage [MIB]|password SECRET|passthrough BUS:DEV [key=value ...]";
    if (words.size() < 3)
        return usage;
    uint64_t address = 0;
    if (!parseNumber(words[1], UINT32_MAX, address))
        return "ERR bad address " + words[1];
    const std::string& kind = words[2];
    // Index of the first key=value word; it becomes 4 when the kind takes an argument.
    size_t next = 3;
    std::optional<std::string> password;
    // The default size in whole MiB, taken from kDefaultSize bytes; it is shifted back to bytes
    // when the storage device is created.
    uint64_t mib = SimStorageDevice::kDefaultSize >> 20;
    if (kind == "password") {
        if (words.size() < 4)
            return usage;
        password = unescape(words[3]);
        next = 4;
    } else if (kind == "storage" && words.size() > 3 && words[3].find('=') == std::string::npos) {
        if (!parseNumber(words[3], kMaxStorageMiB, mib) || mib == 0)
            return "ERR bad size " + words[3];
        next = 4;
    } else if (kind == "passthrough") {
        // BUS:DEV is parsed here only to check it; the values are parsed again below when the
        // device is opened.
        uint64_t bus = 0, device = 0;
        // When there is no fourth word, colon stays npos, and the test below stops before words[3]
        // is read.
        const size_t colon = words.size() > 3 ? words[3].find(':') : std::string::npos;
        if (colon == std::string::npos || !parseNumber(words[3].substr(0, colon), 255, bus) ||
            !parseNumber(words[3].substr(colon + 1), 255, device))
            return usage;
        next = 4;
    } else if (kind != "loopback" && kind != "storage") {
        return usage;
    }

    // A serial of 12 characters that names the address.
    char serial[16];
    // The address in eight uppercase hex digits, so address 0x1A gives "QZCL0000001A", which fits
    // the buffer with its terminating zero.
    std::snprintf(serial, sizeof serial, "QZCL%08X", static_cast<unsigned>(address));
    std::shared_ptr<SimUsbDevice> usb;
    if (kind == "storage") {
        usb = std::make_shared<SimStorageDevice>(serial, mib << 20);
    } else if (kind == "passthrough") {
        const size_t colon = words[3].find(':');
        uint64_t bus = 0, device = 0;
        // These parses were checked above, so their results are not tested again.
        parseNumber(words[3].substr(0, colon), 255, bus);
        parseNumber(words[3].substr(colon + 1), 255, device);
        std::string why;
        usb = SimPassthroughDevice::open(static_cast<unsigned>(bus), static_cast<unsigned>(device), why);
        // On a null result, why holds the reason, which becomes the ERR text.
        if (usb == nullptr)
            return "ERR " + why;
    } else {
        usb = std::make_shared<SimLoopbackDevice>(serial);
    }

    SimDevice report;
    report.address = static_cast<uint32_t>(address);
    report.idVendor = usb->identity().idVendor;
    report.idProduct = usb->identity().idProduct;
    report.vendor = usb->identity().manufacturer;
    report.product = usb->identity().product;
    report.deviceSerial = usb->identity().serial;
    const std::vector<uint8_t> configuration = usb->configurationDescriptor();
    // Byte 17 of a USB device descriptor is bNumConfigurations, and byte 4 of a configuration
    // descriptor is bNumInterfaces.
    report.numConfigurations = usb->deviceDescriptor()[17];
    report.numInterfacesInFirstConfiguration = configuration[4];
    // The first interface descriptor; a real device may put others before it.
    for (size_t at = 0; at + 8 < configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        if (configuration[at + 1] == 4) {
            report.firstInterfaceClass = configuration[at + 5];
            report.firstInterfaceSubClass = configuration[at + 6];
            report.firstInterfaceProtocol = configuration[at + 7];
            break;
        }
    }
    // Overrides apply after the derived values, so vid=, class= and the like replace what the
    // descriptors gave. A password= key replaces one given as "password SECRET".
    for (size_t i = next; i < words.size(); ++i) {
        std::string key, value, error;
        if (!splitPair(words[i], key, value))
            return "ERR expected key=value, got " + words[i];
        if (key == "password") {
            password = unescape(value);
            continue;
        }
        if (!applyDeviceSetting(report, key, value, error))
            return "ERR " + error;
    }
    report.address = static_cast<uint32_t>(address);
    // password stays empty unless it was given through the kind or a key.
    server_.addEmulatedDevice(report, usb, password);
    return "OK";
}

// Builds a message of TYPE from key=value words, encodes it and sends it. The header's length may
// be forged, and the compression may be forced.
std::string SimCommandProcessor::sendCommand(const std::vector<std::string>& words)
{
    uint64_t type = 0;
    if (words.size() < 2 || !parseNumber(words[1], 255, type))
        return "ERR expected send TYPE [key=value ...]";
    SimMessage message(static_cast<uint8_t>(type));
    Compression mode = Compression::Auto;
    bool modeGiven = false;
    bool lengthGiven = false;
    uint32_t length = 0;
    for (size_t i = 2; i < words.size(); ++i) {
        std::string key, value, error;
        if (!splitPair(words[i], key, value))
            return "ERR expected key=value, got " + words[i];
        bool ok = true;
        // The data branch uses a comma expression to set "bad hex" and yield false. lengthGiven
        // and modeGiven become true only when their parse succeeds.
        if (key == "address")
            ok = setNumber(message.address, value, error);
        else if (key == "handle")
            ok = setNumber(message.requestHandle, value, error);
        else if (key == "timeout")
            ok = setNumber(message.timeoutMs, value, error);
        else if (key == "data")
            ok = fromHex(value, message.data) || (error = "bad hex", false);
        else if (key == "len")
            ok = lengthGiven = setNumber(length, value, error);
        else if (key == "compression")
            ok = modeGiven = parseCompression(value, mode);
        else
            return "ERR unknown key " + key;
        // An empty error comes from a failed compression value, whose parser sets no text, so the
        // reply names the value instead.
        if (!ok)
            return "ERR " + (error.empty() ? "bad value " + value : error);
    }
    std::vector<uint8_t> bytes = message.encode();
    // len=N overwrites the four bytes at offset 29 of the encoded message with N, least
    // significant byte first, and leaves the data as it is. For example, len=258 writes 02 01 00
    // 00.
    if (lengthGiven) {
        // A header that disagrees with its data, for the client's checks.
        for (int i = 0; i < 4; ++i)
            bytes[29 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    // An explicit compression sends the encoded bytes with that mode. A len without compression
    // sends them raw, so the forged header goes out unchanged. Otherwise sendMessage gets the
    // message itself.
    bool sent = modeGiven ? server_.sendMessageBytes(bytes, mode)
                          : (lengthGiven ? server_.sendMessageBytes(bytes, Compression::Raw)
                                         : server_.sendMessage(message));
    return reply(sent, "not sent");
}

bool SimCommandProcessor::applyAckSetting(LoginAckSettings& s, const std::string& key,
                                          const std::string& rawValue, std::string& error)
{
    // Only the value is unescaped, not the key, and this happens before any parse, so "%31" works
    // as the number 1.
    const std::string value = unescape(rawValue);
    if (key == "protocol")
        return setNumber(s.protocolVersion, value, error);
    if (key == "name") {
        s.serverName = value;
        return true;
    }
    if (key == "serial") {
        s.serverSerial = value;
        return true;
    }
    if (key == "uuid")
        return setBytes(s.connectionUUID, value, error);
    if (key == "version") {
        unsigned major = 0, minor = 0, revision = 0;
        char tail = 0;
        // The trailing %c makes sscanf return 4 when text follows the third number, so "1.2.3x"
        // fails, and "1.2" returns 2 and fails as well. Each part must also fit a byte.
        if (std::sscanf(value.c_str(), "%u.%u.%u%c", &major, &minor, &revision, &tail) != 3 ||
            major > 255 || minor > 255 || revision > 255) {
            error = "expected version M.m.r, got " + value;
            return false;
        }
        s.serverMajor = static_cast<uint8_t>(major);
        s.serverMinor = static_cast<uint8_t>(minor);
        s.serverRevision = static_cast<uint8_t>(revision);
        return true;
    }
    if (key == "remote-admin")
        return setBool(s.remoteAdmin, value, error);
    if (key == "hostname") {
        s.hostname = value;
        return true;
    }
    if (key == "interface") {
        s.interfaceName = value;
        return true;
    }
    if (key == "lumeno-available")
        return setBool(s.lumenoAvailable, value, error);
    if (key == "lumeno-enabled")
        return setBool(s.lumenoEnabled, value, error);
    if (key == "lumeno-id")
        return setBytes(s.lumenoId, value, error);
    if (key == "lumeno-pin")
        return setBytes(s.lumenoPin, value, error);
    if (key == "lumeno-authorized")
        return setNumber(s.lumenoAuthorized, value, error);
    if (key == "uasp")
        return setBool(s.uaspSupported, value, error);
    if (key == "len")
        return setNumber(s.dataLength, value, error);
    // Unknown keys are an error rather than being ignored, so a misspelt key fails the whole
    // command.
    error = "unknown login-ack key " + key;
    return false;
}

bool SimCommandProcessor::applyDeviceSetting(SimDevice& d, const std::string& key,
                                             const std::string& rawValue, std::string& error)
{
    // Unescaped as in applyAckSetting; the text fields below store the decoded value as it is,
    // with no length check.
    const std::string value = unescape(rawValue);
    auto text = [&value](std::string& field) {
        field = value;
        return true;
    };
    if (key == "vid")
        return setNumber(d.idVendor, value, error);
    if (key == "pid")
        return setNumber(d.idProduct, value, error);
    if (key == "vendor")
        return text(d.vendor);
    if (key == "product")
        return text(d.product);
    if (key == "state")
        return setNumber(d.state, value, error);
    if (key == "bound-uuid")
        return setBytes(d.boundConnectionUUID, value, error);
    if (key == "ip")
        return setNumber(d.boundConnectionIp, value, error);
    if (key == "nickname")
        return text(d.nickname);
    if (key == "configs")
        return setNumber(d.numConfigurations, value, error);
    if (key == "interfaces")
        return setNumber(d.numInterfacesInFirstConfiguration, value, error);
    if (key == "class")
        return setNumber(d.firstInterfaceClass, value, error);
    if (key == "subclass")
        return setNumber(d.firstInterfaceSubClass, value, error);
    if (key == "protocol")
        return setNumber(d.firstInterfaceProtocol, value, error);
    if (key == "client-id")
        return text(d.clientId);
    if (key == "ip6")
        return setBytes(d.boundConnectionIp6, value, error);
    if (key == "serial")
        return text(d.deviceSerial);
    if (key == "bound-host")
        return text(d.boundClientHostname);
    if (key == "hide")
        return setBool(d.hideClientInfo, value, error);
    // Overrides the record's data length, which SimDevice sets to kFullDataLength by default.
    if (key == "len")
        return setNumber(d.dataLength, value, error);
    error = "unknown device key " + key;
    return false;
}

// The reserved bytes appear only when some are nonzero. With hexLimit 4 and 10 data bytes, the
// line shows 8 hex digits and then "...".
std::string SimCommandProcessor::formatReceived(const SimServer::Received& r, size_t hexLimit)
{
    const SimMessage& m = r.message;
    std::ostringstream out;
    out << "RECV type=" << unsigned(m.type) << " handle=" << m.requestHandle
        << " address=" << m.address << " len=" << m.data.size() << " timeout=" << m.timeoutMs
        << " compressed=" << r.compressedSize << " conn=" << r.connection;
    if (!m.reservedIsZero())
        out << " reserved=" << toHex(m.reserved.data(), m.reserved.size());
    size_t shown = hexLimit != 0 && m.data.size() > hexLimit ? hexLimit : m.data.size();
    out << " data=" << toHex(m.data.data(), shown);
    if (shown < m.data.size())
        out << "...";
    return out.str();
}

// Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5".
std::string SimCommandProcessor::toHex(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Accepts upper or lower case. An odd length or any non-hex character fails and leaves out
// untouched, because the bytes are collected in a local vector first. Empty text succeeds with an
// empty result.
bool SimCommandProcessor::fromHex(const std::string& text, std::vector<uint8_t>& out)
{
    auto nibble = [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isdigit(u))
            return u - '0';
        if (std::isxdigit(u))
            return std::tolower(u) - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    out = std::move(bytes);
    return true;
}

// The 0x prefix counts only when at least one digit follows, so "0x" alone is read as decimal and
// fails on 'x'. Leading zeros count toward the 16 or 20 digit limit. out changes only on success.
bool SimCommandProcessor::parseNumber(const std::string& text, uint64_t max, uint64_t& out)
{
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (text.size() == start || text.size() - start > (hex ? 16u : 20u))
        return false;
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit = 0;
        if (std::isdigit(c))
            digit = c - '0';
        else if (hex && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            return false;
        uint64_t base = hex ? 16 : 10;
        // Ensures that value * base + digit stays within UINT64_MAX, so "18446744073709551616"
        // fails instead of wrapping.
        if (value > (UINT64_MAX - digit) / base)
            return false;
        value = value * base + digit;
    }
    if (value > max)
        return false;
    out = value;
    return true;
}

std::string SimCommandProcessor::unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        std::vector<uint8_t> byte;
        // A '%' needs two more characters that are hex digits; otherwise it is kept as it is, so
        // "%zz" stays "%zz" while "a%20b" becomes "a b". The output is not scanned again, so
        // "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && fromHex(text.substr(i + 1, 2), byte)) {
            out += static_cast<char>(byte[0]);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace simserver
