#pragma once

#include "LoginAckSettings.h"
#include "SimAnswerList.h"
#include "SimDevice.h"
#include "SimFd.h"
#include "SimFrameCodec.h"
#include "SimMessage.h"
#include "SimTls.h"
#include "SimUsbDevice.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace simserver {

// The server side of the protocol on one TCP listener, for tests: answers the
// login and pings, reports devices, records every message it receives, and
// can misbehave on request. Serves one connection at a time; after a close
// the same listener takes the next one.
class SimServer {
public:
    struct Options {
        std::string address = "127.0.0.1";   // numeric IPv4 or IPv6
        uint16_t port = 0;                    // 0: any free port
        std::chrono::milliseconds sendTimeout{10000};
        // With a certificate every connection runs inside TLS, the server
        // being the TLS server.
        SimTlsSettings tls;
        // "host:port": instead of listening, connect to a client's reverse
        // listener, and again a second after each connection ends.
        std::string dial;
        // Not 0: the dialling socket is bound to this source port first.
        uint16_t dialSourcePort = 0;
    };

    struct Received {
        SimMessage message;
        uint32_t compressedSize = 0;   // 0 when the frame was raw
        unsigned connection = 0;       // 1 for the first accepted connection
    };

    // Runs on the server thread with no lock held; may call any send method.
    using Handler = std::function<void(const SimMessage&)>;
    using ReceiveObserver = std::function<void(const Received&)>;
    // "CONNECTED conn=N", "DISCONNECTED conn=N", "ERROR conn=N <why>".
    using NoteObserver = std::function<void(const std::string&)>;

    SimServer();
    explicit SimServer(Options options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Observers are set before start.
    void setReceiveObserver(ReceiveObserver observer);
    void setNoteObserver(NoteObserver observer);

    bool start(std::string* error = nullptr);
    void stop();
    uint16_t port() const { return port_; }

    // Replaces the reaction to one message type; an empty handler removes it.
    // Defaults: MSG_LOGIN gets the login ack, MSG_CLIENT_READY the device
    // list, MSG_PING a ping answer.
    void setHandler(uint8_t type, Handler handler);

    void setLoginAck(const LoginAckSettings& settings);
    LoginAckSettings loginAck() const;
    void setCompression(Compression mode);

    // The device table. Changes are reported at once to a client that has
    // sent MSG_CLIENT_READY; removal reports the device with state 0.
    void addDevice(const SimDevice& device);
    bool removeDevice(uint32_t address);
    std::vector<SimDevice> devices() const;
    bool reportDevices();

    // Emulated devices. A use request binds one to the connected client: the
    // bind ack carries its descriptors, its report then names the connection's
    // UUID, and its transfer requests are answered until a stop-using request,
    // a kick or the end of the connection frees it. With a password, use
    // requests are answered "password needed" and MSG_DEVICE_PASSWORD binds
    // it when its digest is right. addDevice() replaces a device without
    // emulation, whose use requests are refused.
    void addEmulatedDevice(const SimDevice& report, std::shared_ptr<SimUsbDevice> usb,
                           std::optional<std::string> password = std::nullopt);
    std::shared_ptr<SimUsbDevice> emulatedDevice(uint32_t address) const;
    // Use requests of the device get this bind status instead; nullopt ends it.
    void setBindFailure(uint32_t address, std::optional<int32_t> status);
    // The connection a device is bound to, 0 when free.
    unsigned boundConnection(uint32_t address) const;
    // Takes a bound device away: MSG_UNBIND_ACK status 2, then, after the
    // delay (on the calling thread), the report of the free device.
    bool kick(uint32_t address, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // Sending; false when no client is connected or the write failed.
    bool sendMessage(const SimMessage& message);
    bool sendMessage(const SimMessage& message, Compression mode);
    bool sendMessageBytes(const std::vector<uint8_t>& message, Compression mode);
    bool sendRaw(const std::vector<uint8_t>& streamBytes);
    bool sendLoginAck();
    bool sendPingAnswer();
    bool sendTimeRequest();
    bool sendDeviceChanged(const SimDevice& device);

    // Faults.
    bool sendOversizeFrame(bool inCompressedSize = false);
    bool sendCorruptLz4Frame();
    // A hostile server's floods. count LZ4 frames of one message of the type
    // whose data is `size` equal bytes (50 MB shrink to about 200 KB each);
    // count device records of free devices at addresses first, first + 1, ...
    // Both are framed once and written as fast as the client reads.
    bool sendBomb(unsigned count, uint8_t type, uint32_t size);
    bool sendDeviceFlood(unsigned count, uint32_t first);
    // Closes the connection right after the next n received messages (each
    // still handled); 0 turns it off. Fires once.
    void closeAfter(unsigned n);
    // Silent: messages are still read and recorded but nothing is answered.
    void setSilent(bool silent);
    // Stalled: the socket is not read at all.
    void setStalled(bool stalled);
    // Messages of the type are answered this long after they were received
    // and reported, and nothing else is read meanwhile, as a slow server
    // answers; 0 ends it.
    void setAnswerDelay(uint8_t type, std::chrono::milliseconds delay);
    // Abortive sends a reset instead of an orderly close.
    void closeConnection(bool abortive = false);
    // TLS only: asks the client for a new handshake in mid-stream.
    bool renegotiate();

    // Observation. waitForMessage returns the oldest message of the type not
    // yet returned by an earlier wait.
    std::optional<Received> waitForMessage(uint8_t type, std::chrono::milliseconds timeout);
    std::vector<Received> received() const;
    void clearReceived();
    // Off: received messages are handled but not kept (received() and
    // waitForMessage see none), which spares a benchmark their copies.
    void setKeepReceived(bool keep);
    bool waitForConnections(unsigned count, std::chrono::milliseconds timeout);
    bool waitForDisconnections(unsigned count, std::chrono::milliseconds timeout);
    unsigned connections() const;
    bool connected() const;
    std::vector<std::string> errors() const;

private:
    void installDefaultHandlers();
    void serveLoop();
    void serveConnection(std::shared_ptr<SimFd> conn, unsigned number);
    // The TLS handshake of a new connection (nothing without TLS); false
    // when it failed.
    bool startTls(const std::shared_ptr<SimFd>& conn, unsigned number, std::shared_ptr<SimTlsStream>& tls);
    // Connects to the dial address; -1 when that failed.
    int dialOnce();
    // Reads at least `least` and at most `most` bytes; got is what came.
    bool readAtLeast(int fd, uint8_t* buffer, size_t least, size_t most, size_t& got);
    // Waits while the server is stalled; false on a stop or close request.
    bool waitWhileStalled();
    bool readExactTls(SimTlsStream& tls, int fd, uint8_t* buffer, size_t n, size_t& got);
    bool waitReadable(int fd);
    void record(Received received);
    void dispatch(const SimMessage& message);
    bool takeCloseAfter();
    void note(const std::string& text);
    void wake();
    std::shared_ptr<SimFd> current() const;
    // The login's user and host names and the peer's address, reported
    // with the devices this client uses.
    void rememberClient(const SimMessage& login);
    static void forgetUser(SimDevice& device);
    void useDevice(uint32_t address, const std::vector<uint8_t>* passwordMessage);
    void stopUsingDevice(uint32_t address);
    void transfer(const SimMessage& message);
    void releaseConnection(unsigned number);
    void putDevice(const SimDevice& device, std::shared_ptr<SimUsbDevice> usb,
                   std::optional<std::string> password);
    bool sendFrame(const std::vector<uint8_t>& frame);
    // Frames each answer where it was built and sends them in order.
    bool sendAnswers(SimAnswerList& answers);
    // The connection and its TLS stream, if any, held for one send; false
    // without a connection.
    bool currentStreams(std::shared_ptr<SimFd>& conn, std::shared_ptr<SimTlsStream>& tls);
    // Under sendMutex_: the frame's bytes onto the connection.
    bool writeFrame(const std::shared_ptr<SimFd>& conn, const std::shared_ptr<SimTlsStream>& tls,
                    const uint8_t* frame, size_t size);

    Options options_;
    uint16_t port_ = 0;
    SimFd listener_;
    SimFd wakeFd_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<unsigned> closeAfter_{0};
    std::atomic<int> closeRequest_{0};   // written under stateMutex_
    std::atomic<int> compression_{static_cast<int>(Compression::Auto)};

    ReceiveObserver receiveObserver_;
    NoteObserver noteObserver_;

    mutable std::mutex handlerMutex_;
    std::array<Handler, 256> handlers_;
    std::array<std::chrono::milliseconds, 256> answerDelays_{};

    mutable std::mutex stateMutex_;   // settings, devices, connection
    LoginAckSettings loginAck_;
    std::map<uint32_t, SimDevice> devices_;
    std::shared_ptr<SimFd> current_;
    std::shared_ptr<SimTlsStream> currentTls_;
    bool clientReady_ = false;
    unsigned currentNumber_ = 0;
    struct ClientIdentity {
        std::string user;
        std::string host;
        uint32_t ip4 = 0;
        std::array<uint8_t, 16> ip6{};
    };
    ClientIdentity client_;   // of the current connection's login

    struct Emulation {
        std::shared_ptr<SimUsbDevice> usb;   // none: use requests are refused
        std::optional<std::string> password;
        std::optional<int32_t> bindFailure;
        unsigned boundTo = 0;                // connection number; 0 free
    };
    std::map<uint32_t, Emulation> emulation_;   // by address, under stateMutex_
    std::mutex usbMutex_;   // one transfer or reset of any emulated device at a time
    SimAnswerList answers_;  // the serving thread's, reused from transfer to transfer

    std::mutex sendMutex_;   // one frame on the stream at a time
    // Under sendMutex_: a frame and room for its LZ4 block, reused.
    std::vector<uint8_t> frameScratch_;
    std::vector<uint8_t> blockScratch_;
    std::atomic<bool> keepReceived_{true};
    // Serving thread only: the last read found the socket drained, so the
    // next one waits before it reads.
    bool drained_ = false;

    mutable std::mutex recordMutex_;
    std::condition_variable recordCondition_;
    std::vector<Received> received_;
    std::vector<bool> returned_;
    std::vector<std::string> errors_;
    unsigned accepted_ = 0;
    unsigned closed_ = 0;
};

}  // namespace simserver
