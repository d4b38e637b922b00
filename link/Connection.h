#pragma once

#include "core/EventSubscription.h"
#include "core/JoinableThread.h"
#include "core/ServerFacts.h"
#include "core/StateBits.h"
#include "core/StopSource.h"
#include "core/StoppableMutex.h"
#include "link/DriverHolder.h"
#include "link/GrowBuffer.h"
#include "link/InlineHandOff.h"
#include "link/MessageHeader.h"
#include "link/MessageRing.h"
#include "link/TransportOwner.h"

#include <wx/event.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

class Application;
class ProtocolHandler;
class Transport;

namespace logincodec {
struct LoginAck;
}

// The client's side of one server link: connect, login, pings, clock
// answers, one send queue with its send thread, one receive thread, and the
// protocol handler once the server has accepted the login. Every change of
// state is published as a ConnectionEvent (ID_CONNECTION_CHANGED).
class Connection : public wxEvtHandler {
public:
    static constexpr int kStateNew = bits(LinkState::New);
    static constexpr int kStateStarted = bits(LinkState::Started);
    static constexpr int kStateLoggedIn = bits(LinkState::LoggedIn);
    static constexpr int kStateConnecting = bits(LinkState::Connecting);
    static constexpr int kStateClosed = bits(LinkState::Closed);
    static constexpr int kDefaultPingInterval = 3;
    static constexpr int kDefaultPingTimeout = 10;
    static constexpr int kConnectErrorCloseDelayS = 3;
    // A server that dialled in answers the login within a round trip; ten
    // seconds leave room for a loaded machine and equal the ping time-out,
    // while a peer that never logs in cannot hold its slot any longer.
    static constexpr int kLoginDeadlineS = 10;

    // Main thread.
    Connection(Application* application, DriverHolder* driverHolder, std::unique_ptr<Transport> transport,
               uint16_t connectionId, const wxString& nameText);
    // Main thread, after the connection published state 8 (or was never started).
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // For a transport not yet connected: the connect thread connects, then starts.
    void startConnectThread();
    // For a transport that arrived connected: it must log in within
    // kLoginDeadlineS, whatever else it sends.
    void startAccepted();
    // Main thread: a close was asked for but no thread to run it could be
    // started; asking again retries.
    bool closeWaiting() const;

    // Any thread; the connection takes the message. A null message is
    // ignored. A message that goes uncompressed, with nothing queued or being
    // written, is framed and written by the calling thread itself as far as
    // the socket takes it without waiting; the send thread writes the rest
    // and everything queued, in order.
    void enqueueMsg(MessagePtr message);
    // Any thread: posts ID_CONNECTION_CHANGED with the current fields.
    void publishState();

    uint16_t connectionId() const { return link_.connectionId; }
    int state() const { return state_.load(std::memory_order_acquire); }
    Transport& transport() { return *transport_; }
    wxString serverSerial() const;
    wxString serverName() const;
    wxString hostname() const;
    wxString interfaceName() const;
    std::array<uint8_t, 16> connectionUUID() const;
    uint8_t serverMajor() const;
    uint8_t serverMinor() const;
    uint8_t serverRevision() const;
    bool uaspSupported() const;
    // The transport's peer address as text, "" when it cannot be had.
    wxString peerAddress();

private:
    void serverConnectThreadRoutine();
    void start();
    void closeOnConnectError(const wxString& error);
    // A thread of this connection could not be started: the connection ends, not the process.
    void endForMissingThread(const std::system_error& error);
    void delayedCloseThreadRoutine();
    void serverTxThreadRoutine();
    void serverRxThreadRoutine();
    void receiveMessages();
    void serverPingThreadRoutine();
    void close();
    void handleLoginAck(const MessageHeader& ack, ProtocolHandler*& handler);
    ProtocolHandler* bindToProtocolHandler(const logincodec::LoginAck& ack);
    void endSendThread();
    // Sleeps up to the duration; false when the connection is closing.
    bool sleepUnlessClosing(std::chrono::milliseconds duration, const std::atomic<bool>& flag);

    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetServerDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);
    static const std::vector<EventBinding<Connection>>& bindings();
    // Main thread: the protocol handler's ids, unbound before a close can
    // delete it.
    void unbindHandlerIds();

    Application* application_;
    DriverHolder* driverHolder_;
    std::unique_ptr<Transport> transport_;
    // Flags the transport reads; connectionId and error live here too.
    TransportOwner link_;

    // Server facts, written by the receive thread (login) and the main thread
    // (configuration change), and the start time; read by any thread.
    mutable std::mutex infoMutex_;
    ServerFacts facts_;
    int64_t connectedTime_ = 0;

    std::atomic<int> state_{kStateNew};
    int pingInterval_;
    int pingTimeout_;

    // The receive thread only raises the flag; the ping thread, looking each
    // second, turns it into the time, so a message costs no clock or lock.
    std::atomic<bool> received_{false};
    std::chrono::steady_clock::time_point lastReceived_;

    // Set before the ping thread starts, for dialled-in servers only.
    std::optional<std::chrono::steady_clock::time_point> loginDeadline_;
    // Set by startAccepted before any thread of the connection runs.
    bool dialledIn_ = false;

    std::atomic<bool> pingStop_{false};
    std::atomic<bool> closing_{false};
    // Stopped by close before it takes the lifecycle lock.
    StopSource closeStop_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;

    std::mutex sendMutex_;
    std::condition_variable sendCondition_;
    MessageRing sendQueue_;
    // Under sendMutex_. One thread at a time (the send thread or a caller of
    // enqueueMsg) owns the frame buffer and the transport's write side;
    // `frameUnfinished_` leaves the rest of a frame to the send thread.
    InlineHandOff sendHandOff_;
    bool frameUnfinished_ = false;
    bool directSend_ = false;  // the send thread runs and the link is up
    bool sendFailed_ = false;
    GrowBuffer frameBuffer_;
    size_t frameLength_ = 0;
    size_t frameWritten_ = 0;
    // Frames callers compressed themselves while a message waited for the
    // send thread to compress it. Two are enough for two threads compressing
    // at once and keep the room held small. `inUse` and rawQueued_ (queued
    // messages the send thread has yet to frame) are under sendMutex_.
    struct PreparedFrame {
        GrowBuffer buffer;
        size_t length = 0;
        bool inUse = false;
    };
    std::array<PreparedFrame, 2> prepared_;
    size_t rawQueued_ = 0;

    // Held by the connect thread through start, by the receive thread while
    // it handles the login ack, and by close, which joins those two while
    // holding it: they wait for it only until closeStop_.
    StoppableMutex lifecycleMutex_;

    // Hand-over of the protocol handler from the main thread.
    std::mutex handlerMutex_;
    std::condition_variable handlerCondition_;
    bool handoverPending_ = false;
    bool handoverRefused_ = false;
    std::unique_ptr<ProtocolHandler> protocolHandler_;

    // Main thread only.
    bool closeRequested_ = false;
    bool closeRetryLogged_ = false;

    JoinableThread connectThread_;
    JoinableThread txThread_;
    JoinableThread rxThread_;
    JoinableThread pingThread_;
    JoinableThread delayedCloseThread_;
    JoinableThread closeThread_;

    EventSubscription subscription_;
};
