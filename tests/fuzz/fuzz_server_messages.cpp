// Server messages come straight off the network. The first byte is the
// message type, the rest its body; the body is also given to every decoder
// under that decoder's own type, so each sees every shape of input.
#include "link/FrameCodec.h"
#include "link/LittleEndian.h"
#include "link/LoginCodec.h"
#include "link/MessageTypes.h"
#include "link/ServerMessageCodec.h"

#include <wx/debug.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void abortOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    std::fprintf(stderr, "assertion at %s:%d in %s: %s %s\n", static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(func.utf8_str()), static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
    std::abort();
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void decodeAll(MessageHeader& m)
{
    using namespace servermsg;
    const uint32_t length = m.dataLength();
    const uint8_t type = m.type();

    std::optional<logincodec::LoginAck> ack = logincodec::parseLoginAck(m);
    require(ack.has_value() == (type == MSG_LOGIN_ACK && length >= logincodec::kLoginAckMinData));

    decodeUnbindAck(m);
    if (std::optional<ControlTransferAck> control = decodeControlTransferAck(m)) {
        uaspRuleApplies(*control, true, false);
        downgradeUaspInterfaces(m);
    }
    if (std::optional<DeviceEvent> device = decodeDeviceChanged(m))
        require(device->state <= 3);
    decodeServerMessageKey(m);
    if (std::optional<BindAck> bind = decodeBindAck(m))
        bindAckResult(bind->status);
    decodeServerConfigChanged(m);
    decodeServerMessage(m);
    decodeSetPortPowerAck(m);
    if (std::optional<StartServerAdminPayload> admin = decodeStartServerAdminAck(m)) {
        require(admin->length == static_cast<int32_t>(length));
        require(length == 0 || std::memcmp(admin->data, m.data(), length) == 0);
    }
    if (std::optional<RemoteExecResponse> exec = decodeRemoteExecResponse(m))
        require(exec->length == static_cast<int32_t>(length));
    decodeListReverseClientsAck(m);
    decodeUseDeviceRequest(m);
    decodeServerText(m);
    decodeTimeInUseAck(m);
    if (MessagePtr iso = repackIsoCompactAck(m)) {
        require(iso->type() == MSG_ISO_TRANSFER_ACK);
        require(iso->size() <= framecodec::kMaxMessageSize);
        // The fixed part and the descriptors stay, and every slot is at
        // least as long as the packed data it takes.
        const uint32_t packed = le::get32(m.data());
        const uint64_t fixedAndDescriptors = 12 + (length - 12 - packed) / 12 * 12;
        require(iso->dataLength() >= fixedAndDescriptors + packed);
        require(std::memcmp(iso->data(), m.data(), fixedAndDescriptors) == 0);
    }
}

const uint8_t TYPES[] = {
    MSG_LOGIN_ACK, MSG_UNBIND_ACK, MSG_CONTROL_TRANSFER_ACK, MSG_DEVICE_CHANGED, MSG_SERVER_MESSAGE_KEY,
    MSG_BIND_ACK, MSG_SERVER_CONFIG_CHANGED, MSG_SERVER_MESSAGE, MSG_SET_PORT_POWER_ACK,
    MSG_START_SERVER_ADMIN_ACK, MSG_REMOTE_EXEC_RESPONSE, MSG_LIST_REVERSE_CLIENTS_ACK, MSG_USE_DEVICE_REQUEST,
    MSG_ISO_TRANSFER_COMPACT_ACK, MSG_SERVER_TEXT, MSG_TIME_IN_USE_ACK,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxSetAssertHandler(abortOnAssert);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size - 1 > framecodec::kMaxMessageSize)
        return 0;
    // Exactly as long as the body, so any read past it is caught.
    MessagePtr message = allocMessage(data[0], static_cast<uint32_t>(size - 1));
    if (!message)
        return 0;
    std::memcpy(message->data(), data + 1, size - 1);
    decodeAll(*message);
    for (uint8_t type : TYPES) {
        message->setType(type);
        decodeAll(*message);
    }
    return 0;
}
