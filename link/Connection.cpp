#include "link/Connection.h"

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/PlatformPaths.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "link/LoginCodec.h"
#include "link/MessageTypes.h"
#include "link/ProtocolHandler.h"
#include "link/Transport.h"

#include <wx/log.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <system_error>

namespace {

constexpr const char* kDownloadPage = "https://tovrenet.example/download";

int64_t wholeSeconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Until the login the serial field carries the name the connection was made with.
ServerFacts factsBeforeLogin(const wxString& nameText)
{
    ServerFacts facts;
    facts.serverSerial = nameText.Clone();
    return facts;
}

}  // namespace

Connection::Connection(Application* application, DriverHolder* driverHolder, std::unique_ptr<Transport> transport,
                       uint16_t connectionId, const wxString& nameText)
    : application_(application),
      driverHolder_(driverHolder),
      transport_(std::move(transport)),
      facts_(factsBeforeLogin(nameText)),
      lastReceived_(std::chrono::steady_clock::now())
{
    link_.connectionId = connectionId;
    link_.stop = &closeStop_;
    pingInterval_ = application_->readConfigInt("/Transport/PingInterval", kDefaultPingInterval);
    pingTimeout_ = application_->readConfigInt("/Transport/PingTimeout", kDefaultPingTimeout);
    // The wait counts whole seconds in one byte; a value it cannot hold
    // would ping without pause.
    if (pingInterval_ < 1)
        pingInterval_ = 1;
    if (pingInterval_ > 255)
        pingInterval_ = 255;
    transport_->setOwner(&link_);

    subscription_ = EventSubscription(*wxTheApp, this, bindings());
}

Connection::~Connection()
{
    if (closeThread_.joinable()) {
        closeThread_.join();
    } else if (state() != kStateClosed) {
        // Never closed through the bus: end the threads here. No handler can
        // be made any more, so the receive thread's wait ends with the close.
        closeRequested_ = true;
        unbindHandlerIds();
        close();
    }
    subscription_.reset();
    transport_->setOwner(nullptr);
}

const std::vector<EventBinding<Connection>>& Connection::bindings()
{
    static const std::vector<EventBinding<Connection>> table = {
        {ID_CLOSE_CONNECTION, &Connection::handleCloseConnection},
        {ID_SERVER_CONFIG_CHANGED, &Connection::handleServerConfigChanged},
        {ID_SET_SERVER_DEBUG_LEVEL, &Connection::handleSetServerDebugLevel},
        {ID_CREATE_PROTOCOL_HANDLER, &Connection::handleCreateProtocolHandler},
    };
    return table;
}

void Connection::unbindHandlerIds()
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    if (protocolHandler_)
        protocolHandler_->unbindHandlers();
}

// ---- accessors ---------------------------------------------------------------

wxString Connection::serverSerial() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.serverSerial.Clone();
}

wxString Connection::serverName() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.serverName.Clone();
}

wxString Connection::hostname() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.hostname.Clone();
}

wxString Connection::interfaceName() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.interfaceName.Clone();
}

std::array<uint8_t, 16> Connection::connectionUUID() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.uuid;
}

uint8_t Connection::serverMajor() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.serverMajor;
}

uint8_t Connection::serverMinor() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.serverMinor;
}

uint8_t Connection::serverRevision() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.serverRevision;
}

bool Connection::uaspSupported() const
{
    std::lock_guard<std::mutex> lock(infoMutex_);
    return facts_.uaspSupported;
}

wxString Connection::peerAddress()
{
    return transport_->getPeerIPAsString();
}

// ---- state ----------------------------------------------------------------------

void Connection::publishState()
{
    ConnectionEvent event;
    {
        std::lock_guard<std::mutex> lock(infoMutex_);
        static_cast<ServerFacts&>(event) = facts_;
        event.connectedTime = connectedTime_;
    }
    event.host = transport_->host().Clone();
    event.port = transport_->port();
    event.secure = transport_->useTLS();
    event.manualHub = transport_->manualHub();
    event.dialledIn = dialledIn_;
    event.transportId = transport_->transportId();
    event.error = link_.error.load();
    event.connectionId = connectionId();
    event.state = state();
    eventbus::postPayload(ID_CONNECTION_CHANGED, event);
}

// ---- connect and start -------------------------------------------------------------

void Connection::startConnectThread()
{
    try {
        connectThread_ = JoinableThread(&Connection::serverConnectThreadRoutine, this);
    } catch (const std::system_error& e) {
        endForMissingThread(e);
    }
}

void Connection::startAccepted()
{
    std::lock_guard<StoppableMutex> lock(lifecycleMutex_);
    dialledIn_ = true;
    loginDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kLoginDeadlineS);
    start();
}

void Connection::serverConnectThreadRoutine()
{
    // close holds the lifecycle lock while it joins this thread, and may
    // take it before this thread ever ran: give up once it is closing.
    if (!lifecycleMutex_.lockUnlessStopped(closeStop_))
        return;
    std::unique_lock<StoppableMutex> lock(lifecycleMutex_, std::adopt_lock);
    if (closing_)
        return;
    state_ = kStateConnecting;
    publishState();
    const wxString error = transport_->connect();
    if (error.empty())
        start();
    else
        closeOnConnectError(error);
}

void Connection::start()
{
    {
        std::lock_guard<std::mutex> lock(infoMutex_);
        connectedTime_ = static_cast<int64_t>(wxGetUTCTime());
    }
    state_ = kStateStarted;
    publishState();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        directSend_ = true;
    }
    try {
        txThread_ = JoinableThread(&Connection::serverTxThreadRoutine, this);
        rxThread_ = JoinableThread(&Connection::serverRxThreadRoutine, this);
    } catch (const std::system_error& e) {
        endForMissingThread(e);
        return;
    }

    wxString user;
    wxString host;
    {
        // The account and host look-ups use the C library's static buffers;
        // connections start on threads of their own.
        static std::mutex lookupMutex;
        std::lock_guard<std::mutex> lock(lookupMutex);
        const char* sudo = std::getenv("SUDO_USER");
        const wxString sudoUser = sudo ? wxString(sudo, wxConvLibc) : wxString();
        user = logincodec::loginUserName(platformPaths.isAndroid != 0, sudoUser, wxGetUserName(), wxGetUserId());
        host = wxGetFullHostName();
    }
    enqueueMsg(logincodec::buildLoginMessage(user, host));
    try {
        pingThread_ = JoinableThread(&Connection::serverPingThreadRoutine, this);
    } catch (const std::system_error& e) {
        endForMissingThread(e);
    }
}

void Connection::endForMissingThread(const std::system_error& error)
{
    // Threads already started are joined by the close as usual; the
    // transport is shut now so that they stop talking to the server.
    link_.error = true;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        directSend_ = false;
    }
    wxLogError("Server %s: %s; closing connection %u", serverSerial(), error.what(),
               static_cast<unsigned>(connectionId()));
    transport_->close();
    eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
}

void Connection::closeOnConnectError(const wxString& error)
{
    link_.error = true;
    wxLogMessage("%s", error);
    try {
        delayedCloseThread_ = JoinableThread(&Connection::delayedCloseThreadRoutine, this);
    } catch (const std::system_error&) {
        // Without the pause the close comes at once.
        eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
    }
}

void Connection::delayedCloseThreadRoutine()
{
    // Owned and joined by close, so it is cut short when the connection
    // closes for another reason first.
    if (sleepUnlessClosing(std::chrono::seconds(kConnectErrorCloseDelayS), closing_))
        eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
}

bool Connection::sleepUnlessClosing(std::chrono::milliseconds duration, const std::atomic<bool>& flag)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    return !wake_.wait_for(lock, duration, [&] { return flag.load(std::memory_order_acquire); });
}

// ---- send ---------------------------------------------------------------------------

void Connection::enqueueMsg(MessagePtr message)
{
    if (!message)
        return;
    // A message offered to LZ4 goes to the send thread, which compresses it
    // while this thread makes the next one: for large transfers that pays
    // more than the hand-off costs. When the send thread already has one to
    // compress, the caller compresses its own into a spare frame, so that
    // two threads compress at once; the frame takes the message's place in
    // the queue, which keeps the order.
    const bool compresses = static_cast<uint32_t>(message->size()) > static_cast<uint32_t>(transport_->compressionLimit());
    std::unique_lock<std::mutex> lock(sendMutex_);
    const bool nothingAhead = !compresses && directSend_ && !frameUnfinished_ && !sendFailed_ && sendQueue_.empty();
    if (!sendHandOff_.beginInline(nothingAhead)) {
        int spare = -1;
        if (compresses && directSend_ && !sendFailed_ && rawQueued_ > 0) {
            for (size_t i = 0; i < prepared_.size() && spare < 0; ++i)
                if (!prepared_[i].inUse)
                    spare = static_cast<int>(i);
        }
        if (spare < 0) {
            ++rawQueued_;
            sendQueue_.push(std::move(message));
            sendCondition_.notify_one();
            return;
        }
        PreparedFrame& frame = prepared_[static_cast<size_t>(spare)];
        frame.inUse = true;
        lock.unlock();
        // A length of 0 (logged by frameMsg) fails the send thread when it
        // reaches this frame, as sending the message itself would.
        frame.length = transport_->frameMsg(*message, frame.buffer);
        message.reset();
        lock.lock();
        sendQueue_.push(MessageRing::Entry{nullptr, spare});
        sendCondition_.notify_one();
        return;
    }
    // Nothing ahead of it: written from here, which spares the send thread's
    // wake-up. Never waits, as callers may hold locks of their own.
    lock.unlock();
    frameWritten_ = 0;
    frameLength_ = transport_->frameMsg(*message, frameBuffer_);
    message.reset();
    Transport::WriteResult result = Transport::WriteResult::Failed;
    if (frameLength_ != 0)
        result = transport_->writeFrame(frameBuffer_.data(), frameLength_, frameWritten_, true);
    lock.lock();
    sendHandOff_.endInline();
    if (result == Transport::WriteResult::WouldBlock)
        frameUnfinished_ = true;
    else if (result == Transport::WriteResult::Failed)
        sendFailed_ = true;
    if (result != Transport::WriteResult::Done || !sendQueue_.empty())
        sendCondition_.notify_one();
}

void Connection::endSendThread()
{
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendQueue_.push(nullptr);
    sendCondition_.notify_one();
}

void Connection::serverTxThreadRoutine()
{
    // Named for per-thread figures (top -H, /proc/PID/task/*/comm).
    pthread_setname_np(pthread_self(), "qzcl-conn-tx");
    for (;;) {
        MessageRing::Entry entry;
        bool finishFrame = false;
        {
            std::unique_lock<std::mutex> lock(sendMutex_);
            sendCondition_.wait(lock, [&] {
                return sendFailed_ || sendHandOff_.workerMayTake(frameUnfinished_ || !sendQueue_.empty());
            });
            if (sendFailed_)
                break;
            if (frameUnfinished_) {
                finishFrame = true;
            } else {
                entry = sendQueue_.pop();
                if (entry.message)
                    --rawQueued_;
                if (!entry.message && entry.frame < 0)
                    break;
            }
            sendHandOff_.workerTakes();
        }
        bool ok;
        if (finishFrame) {
            ok = transport_->writeFrame(frameBuffer_.data(), frameLength_, frameWritten_, false) ==
                 Transport::WriteResult::Done;
        } else if (entry.frame >= 0) {
            PreparedFrame& frame = prepared_[static_cast<size_t>(entry.frame)];
            size_t written = 0;
            ok = frame.length != 0 && transport_->writeFrame(frame.buffer.data(), frame.length, written, false) ==
                                          Transport::WriteResult::Done;
        } else {
            ok = transport_->sendMsg(std::move(entry.message), frameBuffer_);
        }
        std::lock_guard<std::mutex> lock(sendMutex_);
        sendHandOff_.workerIdle();
        frameUnfinished_ = false;
        if (entry.frame >= 0)
            prepared_[static_cast<size_t>(entry.frame)].inUse = false;
        if (!ok) {
            sendFailed_ = true;
            break;
        }
    }
    link_.txEnded = true;
}

// ---- receive --------------------------------------------------------------------------

void Connection::serverRxThreadRoutine()
{
    pthread_setname_np(pthread_self(), "qzcl-conn-rx");
    try {
        receiveMessages();
    } catch (const std::bad_alloc&) {
        link_.noMemory = true;
    }
    // The stream ended (the server hung up, reset it, or sent a bad frame)
    // or memory ran out: close now rather than at the ping timeout, so that
    // a dead link does not hold its slot, socket and threads until then.
    if (!link_.rxStop.load(std::memory_order_acquire)) {
        if (link_.noMemory.load())
            wxLogError("Connection %u: out of memory receiving a message, closing",
                       static_cast<unsigned>(connectionId()));
        eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
    }
    link_.rxEnded = true;
}

void Connection::receiveMessages()
{
    ProtocolHandler* handler = nullptr;
    while (!link_.rxStop.load(std::memory_order_acquire)) {
        MessagePtr message = transport_->readMsg();
        if (!message)
            break;
        received_.store(true, std::memory_order_relaxed);
        const uint8_t type = message->type();
        if (type == MSG_TIME_REQUEST) {
            enqueueMsg(logincodec::buildTimeAnswer(std::time(nullptr)));
        } else if (type == MSG_PING_ANSWER) {
            // Served by refreshing lastReceived.
        } else if (handler != nullptr) {
            // Waits while the handler is behind, so the socket is not read.
            if (!handler->takeMsg(std::move(message), &closeStop_))
                break;
        } else if (type == MSG_LOGIN_ACK && (state() & kStateLoggedIn) == 0) {
            handleLoginAck(*message, handler);
        }
        // Anything else before the handler exists is dropped unread.
    }
}

void Connection::handleLoginAck(const MessageHeader& ack, ProtocolHandler*& handler)
{
    // close holds the lifecycle lock while it joins this thread, so give up
    // once it has asked this thread to stop.
    if (!lifecycleMutex_.lockUnlessStopped(closeStop_))
        return;
    std::unique_lock<StoppableMutex> lifecycle(lifecycleMutex_, std::adopt_lock);
    const std::optional<logincodec::LoginAck> fields = logincodec::parseLoginAck(ack);
    if (!fields) {
        wxLogError("Connection %u: login acknowledgement of %u bytes is too short, closing", connectionId(),
                   static_cast<unsigned>(ack.size()));
        eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
        return;
    }
    handler = bindToProtocolHandler(*fields);
    state_ = state() | kStateLoggedIn;
    transport_->loggedIn();
    publishState();
}

ProtocolHandler* Connection::bindToProtocolHandler(const logincodec::LoginAck& ack)
{
    if (ack.protocolVersion != logincodec::kProtocolVersion) {
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit %s "
                   "to download",
                   static_cast<int>(ack.protocolVersion), kDownloadPage);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(infoMutex_);
        // Only one acknowledgement is taken, so the fields it does not reach
        // keep their defaults, which are the connection's values before it.
        // Without a name in it the connection keeps the one it has.
        const DeepText name = facts_.serverName;
        facts_ = static_cast<const ServerFacts&>(ack);
        if (!ack.serverNamed)
            facts_.serverName = name;
    }

    StopSource::Registration wake(closeStop_, handlerMutex_, handlerCondition_);
    std::unique_lock<std::mutex> lock(handlerMutex_);
    handoverPending_ = true;
    handoverRefused_ = false;
    eventbus::postInt(ID_CREATE_PROTOCOL_HANDLER, connectionId());
    // Ends when the main thread made (or refused) the handler, or when close
    // asks this thread to stop.
    closeStop_.wait(lock, handlerCondition_, [&] { return protocolHandler_ || handoverRefused_; });
    handoverPending_ = false;
    return protocolHandler_.get();
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != static_cast<int>(connectionId())) {
        event.Skip();
        return;
    }
    std::lock_guard<std::mutex> lock(handlerMutex_);
    // After a close request no handler is made: its ids could no longer be
    // unbound on this thread before the close deletes it.
    if (closeRequested_ || !handoverPending_ || protocolHandler_) {
        handoverRefused_ = true;
    } else {
        auto handler = std::make_unique<ProtocolHandler>(this, driverHolder_);
        try {
            handler->start();
            enqueueMsg(logincodec::buildClientReady());
            protocolHandler_ = std::move(handler);
        } catch (const std::system_error& e) {
            handoverRefused_ = true;
            endForMissingThread(e);
        }
    }
    handlerCondition_.notify_all();
}

// ---- pings -------------------------------------------------------------------------------

void Connection::serverPingThreadRoutine()
{
    pthread_setname_np(pthread_self(), "qzcl-conn-ping");
    for (;;) {
        if (pingStop_)
            return;
        enqueueMsg(logincodec::buildPing());
        for (int left = pingInterval_; left > 0 && !pingStop_; --left) {
            sleepUnlessClosing(std::chrono::seconds(1), pingStop_);
            if (received_.exchange(false, std::memory_order_relaxed))
                lastReceived_ = std::chrono::steady_clock::now();
            // Frames before the login refresh the ping clock, so only the
            // deadline ends a peer that keeps talking without logging in.
            if (loginDeadline_ && (state() & kStateLoggedIn) == 0 && !pingStop_ &&
                std::chrono::steady_clock::now() >= *loginDeadline_) {
                wxLogMessage("Connection %u: no login within %d seconds, closing",
                             static_cast<unsigned>(connectionId()), kLoginDeadlineS);
                eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
                return;
            }
        }
        if (pingStop_)
            return;
        if (received_.exchange(false, std::memory_order_relaxed))
            lastReceived_ = std::chrono::steady_clock::now();
        const int64_t silent = wholeSeconds(std::chrono::steady_clock::now()) - wholeSeconds(lastReceived_);
        if (silent >= pingTimeout_) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", static_cast<unsigned>(connectionId()));
            eventbus::postInt(ID_CLOSE_CONNECTION, connectionId());
            return;
        }
    }
}

// ---- close ------------------------------------------------------------------------------------

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    const int id = event.GetInt();
    event.Skip();
    if (id != -1 && id != static_cast<int>(connectionId()))
        return;
    closeRequested_ = true;
    unbindHandlerIds();
    if (closeThread_.joinable())
        return;
    try {
        closeThread_ = JoinableThread(&Connection::close, this);
    } catch (const std::system_error& e) {
        // The close joins threads and may wait, so it cannot run on the main
        // thread; the manager asks again at its next refresh.
        if (!closeRetryLogged_)
            wxLogError("Server %s: %s; closing connection %u later", serverSerial(), e.what(),
                       static_cast<unsigned>(connectionId()));
        closeRetryLogged_ = true;
    }
}

bool Connection::closeWaiting() const
{
    return closeRequested_ && !closeThread_.joinable();
}

void Connection::close()
{
    // Before the lifecycle lock: a receive thread waiting for that lock or for
    // its protocol handler gives up instead of holding close up.
    link_.rxStop.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        directSend_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // Ends the waits for the lifecycle lock, the protocol handler and room
    // in its queue.
    closeStop_.requestStop();

    std::unique_lock<StoppableMutex> lifecycle(lifecycleMutex_);
    if (state() == kStateClosed)
        return;
    transport_->close();
    if (connectThread_.joinable())
        connectThread_.join();
    if (rxThread_.joinable())
        rxThread_.join();
    if (pingThread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            pingStop_ = true;
        }
        wake_.notify_all();
        pingThread_.join();
    }
    if (txThread_.joinable()) {
        endSendThread();
        txThread_.join();
    }
    if (delayedCloseThread_.joinable())
        delayedCloseThread_.join();
    std::unique_ptr<ProtocolHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = std::move(protocolHandler_);
    }
    if (handler)
        handler->stop();
    handler.reset();
    transport_->freeSSL();
    state_ = kStateClosed;
    lifecycle.unlock();
    publishState();
}

// ---- configuration and debug level ------------------------------------------------------------

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent change;
    if (!eventbus::takePayload(event, change) || change.connectionId != connectionId())
        return;
    {
        std::lock_guard<std::mutex> lock(infoMutex_);
        facts_.serverName = change.serverName;
        facts_.lumenoAvailable = change.lumenoAvailable != 0;
        facts_.lumenoEnabled = change.lumenoEnabled != 0;
        facts_.lumenoId = change.lumenoId;
        facts_.lumenoAuthorized = change.lumenoAuthorized;
    }
    publishState();
}

void Connection::handleSetServerDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload level;
    if (!eventbus::takePayload(event, level))
        return;
    enqueueMsg(logincodec::buildSetServerDebugLevel(level.level, level.text));
}
