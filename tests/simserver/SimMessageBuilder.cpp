/*
 * Builds the messages the simulated server sends. loginAck and deviceChanged fill a zeroed buffer
 * at absolute message offsets minus kData, then cut or pad it to the configured dataLength, so
 * tests can send short or long versions. Answers to client requests copy the request's address and
 * requestHandle through answerTo. The remaining builders write a status word first and append any
 * payload after it.
 */
#include "SimMessageBuilder.h"

#include "SimBytes.h"
#include "SimMessageTypes.h"

#include <algorithm>

namespace simserver {

namespace {

// Field offsets below are message offsets; the data starts after the header.
constexpr size_t kData = SimMessage::kHeaderSize;

template <size_t N>
void putArray(std::vector<uint8_t>& body, size_t at, const std::array<uint8_t, N>& a)
{
    // `at` is a message offset; subtracting kData turns it into an index into the data.
    std::copy(a.begin(), a.end(), body.begin() + static_cast<long>(at - kData));
}

void putText(std::vector<uint8_t>& body, size_t at, size_t width, const std::string& text)
{
    bytes::putText(&body[at - kData], width, text);
}

}  // namespace

SimMessage SimMessageBuilder::loginAck(const LoginAckSettings& s)
{
    SimMessage m(msg::kLoginAck);
    std::vector<uint8_t>& b = m.data;
    // The buffer is at least full length, so every field write fits even when dataLength is
    // shorter; the final resize then truncates or zero-pads. With dataLength 100, only message
    // offsets 33 to 132 are sent.
    b.assign(std::max<size_t>(s.dataLength, LoginAckSettings::kFullDataLength), 0);
    b[33 - kData] = s.protocolVersion;
    putText(b, 34, 128, s.serverName);
    putText(b, 162, 37, s.serverSerial);
    putArray(b, 201, s.connectionUUID);
    b[217 - kData] = s.serverMajor;
    b[218 - kData] = s.serverMinor;
    b[219 - kData] = s.serverRevision;
    b[220 - kData] = s.remoteAdmin ? 1 : 0;
    putText(b, 221, 256, s.hostname);
    putText(b, 477, 256, s.interfaceName);
    b[733 - kData] = s.lumenoAvailable ? 1 : 0;
    b[734 - kData] = s.lumenoEnabled ? 1 : 0;
    putArray(b, 735, s.lumenoId);
    putArray(b, 751, s.lumenoPin);
    b[755 - kData] = s.lumenoAuthorized;
    b[756 - kData] = s.uaspSupported ? 1 : 0;
    b.resize(s.dataLength);
    return m;
}

SimMessage SimMessageBuilder::deviceChanged(const SimDevice& d)
{
    SimMessage m(msg::kDeviceChanged);
    std::vector<uint8_t>& b = m.data;
    // Same scheme as loginAck: fill at full length, then resize to d.dataLength.
    b.assign(std::max<size_t>(d.dataLength, SimDevice::kFullDataLength), 0);
    bytes::putU16(&b[33 - kData], d.idVendor);
    bytes::putU16(&b[35 - kData], d.idProduct);
    putText(b, 37, 64, d.vendor);
    putText(b, 101, 64, d.product);
    bytes::putU32(&b[165 - kData], d.address);
    b[169 - kData] = d.state;
    putArray(b, 170, d.boundConnectionUUID);
    bytes::putU32(&b[186 - kData], d.boundConnectionIp);
    putText(b, 190, 64, d.nickname);
    b[254 - kData] = d.numConfigurations;
    b[255 - kData] = d.numInterfacesInFirstConfiguration;
    b[256 - kData] = d.firstInterfaceClass;
    b[257 - kData] = d.firstInterfaceSubClass;
    b[258 - kData] = d.firstInterfaceProtocol;
    putText(b, 259, 64, d.clientId);
    putArray(b, 323, d.boundConnectionIp6);
    putText(b, 339, 128, d.deviceSerial);
    putText(b, 467, 64, d.boundClientHostname);
    b[531 - kData] = d.hideClientInfo ? 1 : 0;
    b.resize(d.dataLength);
    return m;
}

SimMessage SimMessageBuilder::pingAnswer()
{
    return SimMessage(msg::kPingAnswer);
}

SimMessage SimMessageBuilder::timeRequest()
{
    return SimMessage(msg::kTimeRequest);
}

SimMessage SimMessageBuilder::bindAck(uint32_t address, int32_t status)
{
    SimMessage m(msg::kBindAck, address);
    m.data.assign(4, 0);
    bytes::putU32(m.data.data(), static_cast<uint32_t>(status));
    return m;
}

SimMessage SimMessageBuilder::bindAck(uint32_t address, uint8_t speedCode,
                                      const std::vector<uint8_t>& deviceDescriptor,
                                      const std::vector<uint8_t>& configurations,
                                      const std::string& name)
{
    // The success form starts with status 1, then the speed code, an 18-byte device descriptor
    // (cut or zero-padded), the fixed configuration area and the NUL-terminated name.
    SimMessage m = bindAck(address, 1);
    std::vector<uint8_t>& b = m.data;
    b.push_back(speedCode);
    std::vector<uint8_t> device(deviceDescriptor);
    device.resize(18, 0);
    b.insert(b.end(), device.begin(), device.end());
    const size_t area = b.size();
    // Configuration bytes beyond kConfigurationArea are dropped, and a shorter block is followed
    // by zeros.
    b.resize(area + kConfigurationArea, 0);
    std::copy(configurations.begin(),
              configurations.begin() +
                  static_cast<long>(std::min(configurations.size(), kConfigurationArea)),
              b.begin() + static_cast<long>(area));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return m;
}

SimMessage SimMessageBuilder::unbindAck(uint32_t address, int32_t status)
{
    SimMessage m(msg::kUnbindAck, address);
    m.data.assign(4, 0);
    bytes::putU32(m.data.data(), static_cast<uint32_t>(status));
    return m;
}

namespace {

SimMessage answerTo(const SimMessage& request, uint8_t type)
{
    SimMessage m(type, request.address);
    m.requestHandle = request.requestHandle;
    return m;
}

}  // namespace

SimMessage SimMessageBuilder::controlAck(const SimMessage& request, const uint8_t* setup,
                                         int32_t status, uint32_t actualLength,
                                         const std::vector<uint8_t>& inData)
{
    SimMessage m = answerTo(request, msg::kControlTransferAck);
    // Sixteen bytes: the 8-byte setup packet (`setup` must hold at least 8), the status at 8 and
    // actualLength at 12, then any IN data.
    m.data.assign(16, 0);
    std::copy(setup, setup + 8, m.data.begin());
    bytes::putU32(&m.data[8], static_cast<uint32_t>(status));
    bytes::putU32(&m.data[12], actualLength);
    m.data.insert(m.data.end(), inData.begin(), inData.end());
    return m;
}

SimMessage SimMessageBuilder::bulkIntAck(const SimMessage& request, int32_t result,
                                         const std::vector<uint8_t>& inData)
{
    SimMessage m = answerTo(request, msg::kBulkIntTransferAck);
    m.data.assign(4, 0);
    bytes::putU32(m.data.data(), static_cast<uint32_t>(result));
    m.data.insert(m.data.end(), inData.begin(), inData.end());
    return m;
}

SimMessage SimMessageBuilder::clearHaltAck(const SimMessage& request, int32_t status)
{
    SimMessage m = answerTo(request, msg::kClearHaltAck);
    m.data.assign(4, 0);
    bytes::putU32(m.data.data(), static_cast<uint32_t>(status));
    return m;
}

SimMessage SimMessageBuilder::isoAck(const SimMessage& request, int32_t status,
                                     const std::vector<uint32_t>& packetLengths)
{
    // The answer's type follows the request's: a compact request gets the compact acknowledgement.
    const bool compact = request.type == msg::kIsoTransferCompact;
    SimMessage m = answerTo(request, compact ? msg::kIsoTransferCompactAck : msg::kIsoTransferAck);
    // A 12-byte head, then 12 bytes per packet: length, actual (left 0 in this form) and status.
    m.data.assign(12 + 12 * packetLengths.size(), 0);
    // The compact answer starts with the number of packet data bytes, none here.
    bytes::putU32(m.data.data(), compact ? 0 : static_cast<uint32_t>(status));
    for (size_t i = 0; i < packetLengths.size(); ++i) {
        uint8_t* packet = &m.data[12 + 12 * i];
        bytes::putU32(packet, packetLengths[i]);
        bytes::putU32(packet + 8, static_cast<uint32_t>(status));
    }
    return m;
}

SimMessage SimMessageBuilder::isoAck(const SimMessage& request, const std::vector<SimIsoPacket>& packets,
                                     const std::vector<uint8_t>& inData)
{
    const bool compact = request.type == msg::kIsoTransferCompact;
    SimMessage m = answerTo(request, compact ? msg::kIsoTransferCompactAck : msg::kIsoTransferAck);
    m.data.assign(12 + 12 * packets.size(), 0);
    // Packets with a nonzero status are counted, and the count goes in the word at offset 4.
    uint32_t errors = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        uint8_t* packet = &m.data[12 + 12 * i];
        bytes::putU32(packet, packets[i].length);
        bytes::putU32(packet + 4, packets[i].actual);
        bytes::putU32(packet + 8, static_cast<uint32_t>(packets[i].status));
        if (packets[i].status != 0)
            ++errors;
    }
    bytes::putU32(&m.data[4], errors);
    if (compact) {
        // The compact form's first word is the number of IN bytes, which follow packed, with no
        // gaps between packets.
        bytes::putU32(m.data.data(), static_cast<uint32_t>(inData.size()));
        m.data.insert(m.data.end(), inData.begin(), inData.end());
        return m;
    }
    if (inData.empty())
        return m;
    // Result 0; the whole buffer with every packet at its slot.
    size_t from = 0;
    for (const SimIsoPacket& p : packets) {
        const size_t slot = m.data.size();
        m.data.resize(slot + p.length, 0);
        // Capping at the bytes left in inData keeps the copy inside it when the actual counts add
        // up to more.
        const size_t n = std::min<size_t>(p.actual, std::min<size_t>(p.length, inData.size() - from));
        std::copy(inData.begin() + static_cast<long>(from), inData.begin() + static_cast<long>(from + n),
                  m.data.begin() + static_cast<long>(slot));
        from += n;
    }
    return m;
}

}  // namespace simserver
