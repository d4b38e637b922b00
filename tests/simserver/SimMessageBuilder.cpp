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

}  // namespace simserver
