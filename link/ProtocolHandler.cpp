#include "link/ProtocolHandler.h"

#include "core/AddressConnIdStringPayload.h"
#include "core/BindAckEvent.h"
#include "core/DeviceEvent.h"
#include "core/EncryptedRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/LanguageText.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/ReversePayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/ToggleLumenoPayload.h"
#include "core/UnbindAckEvent.h"
#include "link/Connection.h"
#include "link/ConnectionCodecSeam.h"
#include "link/MessageTypes.h"
#include "link/Transport.h"
#include "usbip/ClientDriver.h"

#include <wx/log.h>

namespace {

constexpr int64_t kStyleError = 516;        // wxOK | wxICON_ERROR
constexpr int64_t kStyleInformation = 2052;  // wxOK | wxICON_INFORMATION
constexpr uint8_t kMassStorageClass = 8;

}  // namespace

const std::array<ProtocolHandler::Binding, 22>& ProtocolHandler::bindings()
{
    static const std::array<Binding, 22> table{{
        {ID_PERFORM_USE_DEVICE, &ProtocolHandler::handlePerformUseDevice},
        {ID_PERFORM_STOP_USING_DEVICE, &ProtocolHandler::handlePerformStopUsingDevice},
        {ID_RENAME_SERVER, &ProtocolHandler::handleRenameServer},
        {ID_RENAME_SERVER_BY_HOST_PORT, &ProtocolHandler::handleRenameServerByHostPort},
        {ID_SEND_DEVICE_NICKNAME, &ProtocolHandler::handleSendDeviceNickname},
        {ID_SEND_CUSTOM_EVENT_TO_SERVER, &ProtocolHandler::handleSendCustomEventToServer},
        {ID_SET_PORT_POWER, &ProtocolHandler::handleSetPortPower},
        {ID_START_SERVER_ADMIN, &ProtocolHandler::handleStartServerAdmin},
        {ID_SEND_ENCRYPTED_REQUEST, &ProtocolHandler::handleSendEncryptedRequest},
        {ID_SEND_ENCRYPTED_REQUEST_ALT, &ProtocolHandler::handleSendEncryptedRequestAlt},
        {ID_SEND_IGNORE_DEVICE, &ProtocolHandler::handleSendIgnoreDevice},
        {ID_ADD_REVERSE_CLIENT, &ProtocolHandler::handleAddReverseClient},
        {ID_REMOVE_REVERSE_CLIENT, &ProtocolHandler::handleRemoveReverseClient},
        {ID_SEND_DEVICE_TEXT, &ProtocolHandler::handleSendDeviceText},
        {ID_LIST_REVERSE_CLIENTS, &ProtocolHandler::handleListReverseClients},
        {ID_SEND_DEVICE_QUERY, &ProtocolHandler::handleSendDeviceQuery},
        {ID_GET_TIME_IN_USE, &ProtocolHandler::handleGetTimeInUse},
        {ID_SEND_DEVICE_PASSWORD, &ProtocolHandler::handleSendDevicePassword},
        {ID_TOGGLE_LUMENO, &ProtocolHandler::handleToggleLumeno},
        {ID_DEVICE_CHANGED, &ProtocolHandler::handleProtocolDeviceChanged},
        {ID_CLAIM_PORT, &ProtocolHandler::handleClaimPort},
        {ID_RELEASE_PORT, &ProtocolHandler::handleReleasePort},
    }};
    return table;
}

ProtocolHandler::ProtocolHandler(Connection* connection_, ClientDriver** driverHolder_)
    : driverHolder(driverHolder_), connection(connection_)
{
    handlerTable[MSG_UNBIND_ACK] = &ProtocolHandler::handleServerUnbindAck;
    handlerTable[MSG_CONTROL_TRANSFER_ACK] = &ProtocolHandler::handleCtrlTransferAck;
    handlerTable[MSG_DEVICE_CHANGED] = &ProtocolHandler::handleDeviceChangedMsg;
    handlerTable[MSG_SERVER_MESSAGE_KEY] = &ProtocolHandler::handleServerCoalescableMessage;
    handlerTable[MSG_BIND_ACK] = &ProtocolHandler::handleServerBindAck;
    handlerTable[MSG_SERVER_CONFIG_CHANGED] = &ProtocolHandler::handleServerConfigChangedMsg;
    handlerTable[MSG_SERVER_MESSAGE] = &ProtocolHandler::handleServerMessage;
    handlerTable[MSG_SET_PORT_POWER_ACK] = &ProtocolHandler::handlePowerPortAck;
    handlerTable[MSG_START_SERVER_ADMIN_ACK] = &ProtocolHandler::handleStartServerAdminAck;
    handlerTable[MSG_REMOTE_EXEC_RESPONSE] = &ProtocolHandler::handleRemoteExecResponse;
    handlerTable[MSG_LIST_REVERSE_CLIENTS_ACK] = &ProtocolHandler::handleListReverseClientsAckMsg;
    handlerTable[MSG_USE_DEVICE_REQUEST] = &ProtocolHandler::handleUseDeviceMsg;
    handlerTable[MSG_ISO_TRANSFER_COMPACT_ACK] = &ProtocolHandler::handleIsoTransferAck;
    handlerTable[MSG_SERVER_TEXT] = &ProtocolHandler::handleServerTextMsg;
    handlerTable[MSG_TIME_IN_USE_ACK] = &ProtocolHandler::handleTimeInUseAck;
    for (uint8_t type : {MSG_BULK_INT_TRANSFER_ACK, MSG_DRIVER_ANS_21, MSG_DRIVER_ANS_23, MSG_CLEAR_HALT_ACK,
                         MSG_DRIVER_ANS_29, MSG_CANCEL_ENDPOINT_ACK, MSG_DRIVER_ANS_32, MSG_DRIVER_ANS_34,
                         MSG_ISO_TRANSFER_ACK, MSG_DRIVER_ANS_60, MSG_DRIVER_ANS_71, MSG_DRIVER_ANS_73})
        handlerTable[type] = &ProtocolHandler::forwardMsgToDriver;

    for (const Binding& b : bindings())
        wxTheApp->Bind(wxEVT_THREAD, b.handler, this, b.id);
    bound = true;
}

ProtocolHandler::~ProtocolHandler()
{
    stop();
}

void ProtocolHandler::unbindHandlers()
{
    if (!bound || !wxTheApp)
        return;
    for (const Binding& b : bindings())
        wxTheApp->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    bound = false;
}

uint16_t ProtocolHandler::connectionId() const
{
    return connection->connectionId();
}

// ---- queue and thread ---------------------------------------------------------

void ProtocolHandler::start()
{
    rxThread = std::thread(&ProtocolHandler::rxThreadRoutine, this);
}

void ProtocolHandler::queueMsg(MessagePtr message)
{
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(std::move(message));
    queueCondition.notify_one();
}

void ProtocolHandler::stop()
{
    if (!rxThread.joinable())
        return;
    queueMsg(nullptr);
    rxThread.join();
}

void ProtocolHandler::rxThreadRoutine()
{
    for (;;) {
        MessagePtr message;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [&] { return !queue.empty(); });
            message = std::move(queue.front());
            queue.pop_front();
        }
        if (!message)
            return;
        const uint8_t type = message->type();
        MessageHandler handler = handlerTable[type];
        if (handler == nullptr) {
            wxLogError("(ZProtocolHandler) no handler function for msg %d", static_cast<int>(type));
            continue;
        }
        (this->*handler)(std::move(message));
    }
}

bool ProtocolHandler::isMassStorage(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(massStorageMutex);
    return massStorageAddresses.count(address) != 0;
}

// ---- server messages ---------------------------------------------------------------

void ProtocolHandler::toDriver(MessagePtr message)
{
    // The driver is made before its first use and deleted only after every
    // connection has closed.
    ClientDriver* driver = *driverHolder;
    if (driver != nullptr)
        driver->driverTxPut(std::move(message), connectionId());
}

void ProtocolHandler::forwardMsgToDriver(MessagePtr message)
{
    toDriver(std::move(message));
}

void ProtocolHandler::handleServerUnbindAck(MessagePtr message)
{
    int32_t status = 0;
    if (!connseam::decodeStatus32(*message, status)) {
        wxLogError("Connection %u: unbind acknowledgement too short", static_cast<unsigned>(connectionId()));
        return;
    }
    if (status < 0) {
        eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE,
                              MessageBoxEvent("There was an error unsharing this device", kStyleError));
        return;
    }
    UnbindAckEvent ack;
    ack.address = message->address();
    ack.connectionId = connectionId();
    ack.status = status;
    toDriver(std::move(message));
    eventbus::postPayload(ID_UNBIND_ACK, ack);
}

void ProtocolHandler::handleCtrlTransferAck(MessagePtr message)
{
    connseam::CtrlTransferAck ack;
    if (connseam::decodeCtrlTransferAck(*message, ack) && ack.status >= 0 && ack.bmRequestType == 0x80 &&
        ack.bRequest == 6 && (ack.wValue >> 8) == 2 && isMassStorage(message->address()) &&
        !connection->uaspSupported()) {
        const int changed = connseam::downgradeUaspInterfaces(*message, ack.actualLength);
        for (int i = 0; i < changed; ++i)
            wxLogMessage("Skipping UASP for device %u because server doesnt support it", message->address());
    }
    toDriver(std::move(message));
}

void ProtocolHandler::handleDeviceChangedMsg(MessagePtr message)
{
    DeviceEvent device;
    if (!connseam::decodeDeviceChanged(*message, device)) {
        wxLogError("Connection %u: device record too short", static_cast<unsigned>(connectionId()));
        return;
    }
    device.connectionId = connectionId();
    device.serverSerial = connection->serverSerial();
    device.serverName = connection->serverName();
    device.serverInterfaceName = connection->interfaceName();
    device.connectionUUID = connection->connectionUUID();
    eventbus::postPayload(ID_DEVICE_CHANGED, device);
}

void ProtocolHandler::handleServerCoalescableMessage(MessagePtr message)
{
    wxString key;
    if (!connseam::decodeText(*message, MessageHeader::SIZE, key))
        return;
    const wxString text = wxString::Format("%s (%s:%d)", lookupLanguageString(key), connection->transport().host(),
                                           connection->transport().port());
    eventbus::postPayload(ID_SHOW_COALESCABLE_MESSAGE, MessageBoxEvent(text, kStyleInformation));
}

void ProtocolHandler::handleServerBindAck(MessagePtr message)
{
    int32_t status = 0;
    if (!connseam::decodeStatus32(*message, status)) {
        wxLogError("Connection %u: bind acknowledgement too short", static_cast<unsigned>(connectionId()));
        return;
    }
    if (status == -6) {
        QualifiedAddressPayload wait;
        wait.address = message->address();
        wait.connectionId = connectionId();
        eventbus::postPayload(ID_QUEUE_USE_WHEN_FREE, wait);
        return;
    }
    BindAckEvent ack;
    ack.address = message->address();
    ack.connectionId = connectionId();
    switch (status) {
    case 1: ack.result = 0; break;
    case -1: ack.result = 1; break;
    case -7: ack.result = 6; break;
    case -8: ack.result = 7; break;
    default: ack.result = 4; break;
    }
    eventbus::postPayload(ID_BIND_ACK, ack);
    if (status == 1)
        toDriver(std::move(message));
}

void ProtocolHandler::handleServerConfigChangedMsg(MessagePtr message)
{
    ServerConfigChangedEvent change;
    if (!connseam::decodeServerConfigChanged(*message, change)) {
        wxLogError("Connection %u: server configuration message too short", static_cast<unsigned>(connectionId()));
        return;
    }
    change.connectionId = connectionId();
    eventbus::postPayload(ID_SERVER_CONFIG_CHANGED, change);
}

void ProtocolHandler::handleServerMessage(MessagePtr message)
{
    wxString text;
    if (connseam::decodeText(*message, 65, text))
        eventbus::postPayload(ID_SHOW_MESSAGE, MessageBoxEvent(text, kStyleInformation));
}

void ProtocolHandler::handlePowerPortAck(MessagePtr message)
{
    int32_t result = 0;
    if (connseam::decodeStatus32(*message, result))
        wxLogMessage("Change port power returned %d", static_cast<int>(result));
}

void ProtocolHandler::handleStartServerAdminAck(MessagePtr message)
{
    StartServerAdminPayload ack;
    ack.setData(message->data(), static_cast<int32_t>(message->dataLength()));
    ack.connectionId = connectionId();
    ack.serverName = connection->serverName();
    eventbus::postPayload(ID_START_SERVER_ADMIN_ACK, ack);
}

void ProtocolHandler::handleRemoteExecResponse(MessagePtr message)
{
    RemoteExecResponse response;
    response.setData(message->data(), static_cast<int32_t>(message->dataLength()));
    eventbus::postPayload(ID_REMOTE_EXEC_RESPONSE, response);
}

void ProtocolHandler::handleListReverseClientsAckMsg(MessagePtr message)
{
    ListReverseClientsAckPayload ack;
    if (!connseam::decodeText(*message, MessageHeader::SIZE, ack.clients))
        return;
    ack.serverSerial = connection->serverSerial();
    eventbus::postPayload(ID_LIST_REVERSE_CLIENTS_ACK, ack);
}

void ProtocolHandler::handleUseDeviceMsg(MessagePtr message)
{
    QualifiedAddressPayload use;
    use.address = message->address();
    use.connectionId = connectionId();
    eventbus::postPayload(ID_USE_DEVICE, use);
}

void ProtocolHandler::handleIsoTransferAck(MessagePtr message)
{
    if (!connseam::repackIsoCompactAck(message)) {
        wxLogError("Connection %u: isochronous answer with inconsistent sizes dropped",
                   static_cast<unsigned>(connectionId()));
        return;
    }
    toDriver(std::move(message));
}

void ProtocolHandler::handleServerTextMsg(MessagePtr message)
{
    wxString text;
    if (connseam::decodeText(*message, MessageHeader::SIZE, text))
        eventbus::postString(ID_SERVER_TEXT, text);
}

void ProtocolHandler::handleTimeInUseAck(MessagePtr message)
{
    GetTimeInUseAckPayload ack;
    if (!connseam::decodeTimeInUse(*message, ack.timeInUse))
        return;
    ack.address = message->address();
    ack.connectionId = connectionId();
    eventbus::postPayload(ID_TIME_IN_USE_ACK, ack);
}

// ---- requests ----------------------------------------------------------------------------

void ProtocolHandler::sendAddressRequest(uint8_t type, wxThreadEvent& event, bool passOnWhenTaken)
{
    QualifiedAddressPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildHeaderOnly(type, payload.address));
    if (passOnWhenTaken)
        event.Skip();
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    sendAddressRequest(MSG_USE_DEVICE, event, true);
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId())
        return;
    if (ClientDriver* driver = *driverHolder)
        driver->notifyStopUsingDevice(payload.address, payload.connectionId);
    connection->enqueueMsg(connseam::buildHeaderOnly(MSG_STOP_USING_DEVICE, payload.address));
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    sendAddressRequest(MSG_CLAIM_PORT, event, true);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendAddressRequest(MSG_RELEASE_PORT, event, true);
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    event.Skip();
    RenameServerPayload payload;
    if (eventbus::takePayload(event, payload) && payload.serverSerial == connection->serverSerial())
        connection->enqueueMsg(connseam::buildRenameServer(payload.serverName));
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    event.Skip();
    RenameServerByHostnamePortEvent payload;
    if (!eventbus::takePayload(event, payload) || payload.port != connection->transport().port())
        return;
    const wxString hostname = connection->hostname();
    bool matches;
    if (!hostname.empty())
        matches = hostname == payload.host || connection->peerAddress() == payload.host;
    else
        matches = connection->transport().host() == payload.host;
    if (matches)
        connection->enqueueMsg(connseam::buildRenameServer(payload.serverName));
}

void ProtocolHandler::handleSendDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    SetDeviceNicknamePayload payload;
    if (eventbus::takePayload(event, payload) && payload.connectionId == connectionId())
        connection->enqueueMsg(connseam::buildSetDeviceNickname(payload));
}

void ProtocolHandler::handleSendCustomEventToServer(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload payload;
    if (eventbus::takePayload(event, payload) && payload.connectionId == connectionId())
        connection->enqueueMsg(connseam::buildTerminatedText(MSG_CUSTOM_EVENT, payload.string));
}

void ProtocolHandler::handleSetPortPower(wxThreadEvent& event)
{
    event.Skip();
    PortPowerControlPayload payload;
    if (eventbus::takePayload(event, payload) && payload.connectionId == connectionId())
        connection->enqueueMsg(connseam::buildSetPortPower(payload.address, payload.state));
}

void ProtocolHandler::handleStartServerAdmin(wxThreadEvent& event)
{
    event.Skip();
    if (event.GetInt() == static_cast<int>(connectionId()))
        connection->enqueueMsg(connseam::buildHeaderOnly(MSG_START_SERVER_ADMIN, 0));
}

void ProtocolHandler::sendEncrypted(uint8_t type, wxThreadEvent& event)
{
    event.Skip();
    EncryptedRequest payload;
    if (eventbus::takePayload(event, payload) && payload.connectionId == connectionId())
        connection->enqueueMsg(connseam::buildOpaque(type, payload.data, payload.length));
}

void ProtocolHandler::handleSendEncryptedRequest(wxThreadEvent& event)
{
    sendEncrypted(MSG_ENCRYPTED_REQUEST, event);
}

void ProtocolHandler::handleSendEncryptedRequestAlt(wxThreadEvent& event)
{
    sendEncrypted(MSG_ENCRYPTED_REQUEST_ALT, event);
}

void ProtocolHandler::handleSendIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    IgnoreDevicePayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId())
        return;
    const unsigned major = connection->serverMajor();
    const unsigned minor = connection->serverMinor();
    const unsigned revision = connection->serverRevision();
    const bool accepted =
        major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && revision > 2);
    if (!accepted) {
        eventbus::postPayload(
            ID_SHOW_COALESCABLE_MESSAGE,
            MessageBoxEvent(wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is "
                                             "version %u.%u.%u",
                                             major, minor, revision),
                            kStyleError));
        return;
    }
    connection->enqueueMsg(connseam::buildIgnoreDevice(payload));
}

void ProtocolHandler::sendReverseClientMsg(bool add, wxThreadEvent& event)
{
    event.Skip();
    ReversePayload payload;
    if (!eventbus::takePayload(event, payload) || payload.serverSerial != connection->serverSerial())
        return;
    const wxString text = wxString::Format("%s:%d", payload.clientHost, static_cast<int>(payload.clientPort));
    connection->enqueueMsg(
        connseam::buildTerminatedText(add ? MSG_ADD_REVERSE_CLIENT : MSG_REMOVE_REVERSE_CLIENT, text));
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    sendReverseClientMsg(true, event);
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    sendReverseClientMsg(false, event);
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    StringPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.string != connection->serverSerial()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildHeaderOnly(MSG_LIST_REVERSE_CLIENTS, 0));
}

void ProtocolHandler::handleSendDeviceText(wxThreadEvent& event)
{
    AddressConnIdStringPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildTerminatedText(MSG_DEVICE_TEXT, payload.string));
}

void ProtocolHandler::handleSendDeviceQuery(wxThreadEvent& event)
{
    AddressConnIdStringPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildHeaderOnly(MSG_DEVICE_QUERY, 0));
}

void ProtocolHandler::handleGetTimeInUse(wxThreadEvent& event)
{
    AddressConnIdStringPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildHeaderOnly(MSG_GET_TIME_IN_USE, payload.address));
}

void ProtocolHandler::handleSendDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload payload;
    if (!eventbus::takePayload(event, payload) || payload.connectionId != connectionId()) {
        event.Skip();
        return;
    }
    connection->enqueueMsg(connseam::buildDevicePassword(payload.address, payload.string));
}

void ProtocolHandler::handleToggleLumeno(wxThreadEvent& event)
{
    event.Skip();
    ToggleLumenoPayload payload;
    if (eventbus::takePayload(event, payload) && payload.serverSerial == connection->serverSerial())
        connection->enqueueMsg(connseam::buildToggleLumeno(payload.on));
}

void ProtocolHandler::handleProtocolDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!eventbus::takePayload(event, device) || device.connectionId != connectionId() ||
        device.numConfigurations != 1 || device.firstInterfaceClass != kMassStorageClass)
        return;
    std::lock_guard<std::mutex> lock(massStorageMutex);
    if (device.state != 0)
        massStorageAddresses.insert(device.address);
    else
        massStorageAddresses.erase(device.address);
}
