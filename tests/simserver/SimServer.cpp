/*
 * A test server for a framed message protocol over TCP, optionally wrapped in TLS, that either
 * listens for clients or dials out to one. A single serving thread runs serveLoop, which takes one
 * connection at a time and hands it to serveConnection; that reads each frame's sizes and payload,
 * decodes a message, optionally records it, and dispatches it to the handler registered for its
 * type. The default handlers answer login and ping, and bind, unbind and forward transfers to
 * emulated USB devices kept in devices_ and emulation_ under stateMutex_; device calls are
 * serialized by usbMutex_. Any thread may send, through sendMutex_ and writeFrame with a deadline,
 * while stop, stall and close requests reach the serving thread through flags plus an eventfd
 * wake-up. Extra methods inject faulty streams such as oversize frames, corrupt LZ4, floods and
 * delays.
 */
#include "SimServer.h"

#include "SimMessageBuilder.h"
#include "SimMessageTypes.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace simserver {

namespace {

// Longest single wait of every poll or sleep here, so stopping_, closeRequest_ and stalled_ are
// rechecked at least four times a second; the dial loop waits four slices, one second, between
// attempts.
constexpr int kPollSliceMs = 250;

// Values of closeRequest_: set by closeConnection from any thread, read by the read loops, and
// reset to kNoClose when a connection starts and when it ends; abortive means the socket is closed
// with a zero linger.
enum CloseRequest { kNoClose = 0, kOrderlyClose = 1, kAbortiveClose = 2 };

// A zero-terminated text of at most `width` bytes at `at` of the login's data.
std::string loginText(const std::vector<uint8_t>& data, size_t at, size_t width)
{
    // A login whose data ends before `at` yields an empty text, e.g. data of 40 bytes gives an
    // empty host name.
    if (at >= data.size())
        return std::string();
    // The end is clamped to the data, and the text stops at the first zero byte, so "bob" followed
    // by zeros in a 64-byte field gives "bob".
    const size_t end = std::min(data.size(), at + width);
    const auto begin = data.begin() + static_cast<std::ptrdiff_t>(at);
    return std::string(begin, std::find(begin, data.begin() + static_cast<std::ptrdiff_t>(end), uint8_t{0}));
}

// Must run right after the failing call, before anything else can change errno.
std::string errnoText(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// 32 lowercase hexadecimal digits of the MD5 digest of the secret.
std::string digestText(const std::string& secret)
{
    // Each of the 16 digest bytes becomes two digits, high nibble first (0x3a gives "3a"), so the
    // text is exactly 32 characters, matching the 32 bytes useDevice compares.
    unsigned char digest[16] = {};
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

SimServer::SimServer() : SimServer(Options()) {}

SimServer::SimServer(Options options) : options_(std::move(options))
{
    // These are only defaults: setHandler replaces the entry for a type, so a test can override
    // any of them after construction.
    installDefaultHandlers();
}

// Stop joins the serving thread first, so no handler runs during teardown; then every device's
// sink is cleared so a device thread no longer calls back into this server.
SimServer::~SimServer()
{
    stop();
    std::vector<std::shared_ptr<SimUsbDevice>> devices;
    {
        // Devices are collected under the lock but their sinks are cleared outside it, because a
        // device thread's send takes stateMutex_ inside currentStreams.
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& entry : emulation_)
            devices.push_back(entry.second.usb);
    }
    for (auto& usb : devices) {
        if (usb != nullptr)
            usb->setAnswerSink(nullptr);
    }
}

void SimServer::installDefaultHandlers()
{
    setHandler(msg::kLogin, [this](const SimMessage& m) {
        // The client's identity is stored before the ack goes out; the ack's contents come from
        // the settings given to setLoginAck.
        rememberClient(m);
        sendLoginAck();
    });
    // dispatch has already set clientReady_ when this runs, so devices added from now on are
    // reported too.
    setHandler(msg::kClientReady, [this](const SimMessage&) { reportDevices(); });
    setHandler(msg::kPing, [this](const SimMessage&) { sendPingAnswer(); });
    // A null password means none was supplied; a device with a password then answers
    // kPasswordNeeded.
    setHandler(msg::kUseDevice, [this](const SimMessage& m) { useDevice(m.address, nullptr); });
    setHandler(msg::kDevicePassword, [this](const SimMessage& m) { useDevice(m.address, &m.data); });
    setHandler(msg::kStopUsingDevice, [this](const SimMessage& m) { stopUsingDevice(m.address); });
    // Every transfer-like type goes to transfer(), which forwards it to the emulated device bound
    // to this connection.
    for (uint8_t type : {msg::kControlTransfer, msg::kBulkIntTransfer, msg::kClearHalt,
                         msg::kCancelEndpoint, msg::kIsoTransfer, msg::kIsoTransferCompact})
        setHandler(type, [this](const SimMessage& m) { transfer(m); });
}

void SimServer::setReceiveObserver(ReceiveObserver observer)
{
    receiveObserver_ = std::move(observer);
}

void SimServer::setNoteObserver(NoteObserver observer)
{
    noteObserver_ = std::move(observer);
}

bool SimServer::start(std::string* error)
{
    auto fail = [error](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    // A running server is refused; after stop has joined the thread, start may be called again.
    if (thread_.joinable())
        return fail("already started");

    // Non-blocking so that the loops draining the counter end on EAGAIN instead of blocking.
    SimFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid())
        return fail(errnoText("eventfd"));

    // Dial mode opens no listener: serveLoop connects out to options_.dial and redials after each
    // connection ends.
    if (!options_.dial.empty()) {
        wakeFd_ = std::move(wake);
        stopping_ = false;
        thread_ = std::thread([this] { serveLoop(); });
        return true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric flags mean no name lookup is done, so the address and port must be literals; only
    // the first result is used.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(options_.port);
    int rc = ::getaddrinfo(options_.address.c_str(), portText.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr)
        return fail("bad listen address " + options_.address + ": " + ::gai_strerror(rc));
    // Owns the result list so it is freed on every return path below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, &::freeaddrinfo);

    // Non-blocking, so an accept4 after a poll that reported the listener ready never blocks the
    // serving thread.
    SimFd listener(::socket(info->ai_family, info->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            info->ai_protocol));
    if (!listener.valid())
        return fail(errnoText("socket"));
    int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (info->ai_family == AF_INET6)
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(listener.get(), info->ai_addr, info->ai_addrlen) != 0)
        return fail(errnoText("bind"));
    if (::listen(listener.get(), 8) != 0)
        return fail(errnoText("listen"));

    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // The port is read back because a requested port of 0 makes the kernel choose one; port_ then
    // holds the real number.
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return fail(errnoText("getsockname"));
    port_ = bound.ss_family == AF_INET6
                ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // Members change only after every step has succeeded, so a failed start leaves the server as
    // it was.
    listener_ = std::move(listener);
    wakeFd_ = std::move(wake);
    stopping_ = false;
    thread_ = std::thread([this] { serveLoop(); });
    return true;
}

void SimServer::stop()
{
    if (!thread_.joinable())
        return;
    // The flag is set before the wake-up so the serving thread sees it when its poll returns; the
    // listener is released only after the join, once nothing polls it.
    stopping_ = true;
    wake();
    thread_.join();
    listener_.reset();
}

void SimServer::setHandler(uint8_t type, Handler handler)
{
    // Locked because dispatch reads handlers_ on the serving thread.
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handlers_[type] = std::move(handler);
}

void SimServer::setLoginAck(const LoginAckSettings& settings)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    loginAck_ = settings;
}

LoginAckSettings SimServer::loginAck() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return loginAck_;
}

void SimServer::setCompression(Compression mode)
{
    // Stored in an atomic, so sendMessage reads it without a lock.
    compression_ = static_cast<int>(mode);
}

void SimServer::addDevice(const SimDevice& device)
{
    putDevice(device, nullptr, std::nullopt);
}

void SimServer::addEmulatedDevice(const SimDevice& report, std::shared_ptr<SimUsbDevice> usb,
                                  std::optional<std::string> password)
{
    putDevice(report, std::move(usb), std::move(password));
}

void SimServer::putDevice(const SimDevice& device, std::shared_ptr<SimUsbDevice> usb,
                          std::optional<std::string> password)
{
    // The sink is set before the device is published, so answers its own thread sends already go
    // through sendAnswers.
    bool report = false;
    std::shared_ptr<SimUsbDevice> replaced;
    // A device that answers on its own thread sends through this server.
    if (usb != nullptr)
        usb->setAnswerSink([this](SimAnswerList& answers) { sendAnswers(answers); });
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        devices_[device.address] = device;
        // Replacing a device drops any binding: boundTo becomes 0, and the old device's sink is
        // cleared outside the lock.
        Emulation& e = emulation_[device.address];
        replaced = std::move(e.usb);
        e.usb = std::move(usb);
        e.password = std::move(password);
        e.boundTo = 0;
        // Decided under the lock so the check matches the state just written; a report goes out
        // only to a connected client that has sent kClientReady.
        report = clientReady_ && current_ != nullptr;
    }
    if (replaced != nullptr)
        replaced->setAnswerSink(nullptr);
    if (report && !silent_)
        sendDeviceChanged(device);
}

bool SimServer::removeDevice(uint32_t address)
{
    // Returns false and reports nothing when the address is unknown.
    SimDevice gone;
    bool report = false;
    std::shared_ptr<SimUsbDevice> removed;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto it = devices_.find(address);
        if (it == devices_.end())
            return false;
        gone = it->second;
        devices_.erase(it);
        auto e = emulation_.find(address);
        if (e != emulation_.end()) {
            // Ended outside the lock: a device's own thread may be sending.
            removed = std::move(e->second.usb);
            emulation_.erase(e);
        }
        report = clientReady_ && current_ != nullptr;
    }
    if (removed != nullptr)
        removed->setAnswerSink(nullptr);
    // The report carries state 0 so the client sees the device gone.
    gone.state = 0;
    if (report && !silent_)
        sendDeviceChanged(gone);
    return true;
}

std::vector<SimDevice> SimServer::devices() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<SimDevice> list;
    for (const auto& entry : devices_)
        list.push_back(entry.second);
    return list;
}

std::shared_ptr<SimUsbDevice> SimServer::emulatedDevice(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = emulation_.find(address);
    return it == emulation_.end() ? nullptr : it->second.usb;
}

void SimServer::setBindFailure(uint32_t address, std::optional<int32_t> status)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // operator[] creates an entry for an unknown address; the forced status is returned by
    // useDevice before the in-use and missing-device checks, but only for a listed device with bit
    // 0 of its state set.
    emulation_[address].bindFailure = status;
}

unsigned SimServer::boundConnection(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto it = emulation_.find(address);
    return it == emulation_.end() ? 0 : it->second.boundTo;
}

void SimServer::rememberClient(const SimMessage& login)
{
    ClientIdentity client;
    // User and host name: 64 bytes each at the start of the login's data.
    client.user = loginText(login.data, 0, 64);
    client.host = loginText(login.data, 64, 64);
    const std::shared_ptr<SimFd> conn = current();
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (conn != nullptr && ::getpeername(conn->get(), reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
        if (peer.ss_family == AF_INET) {
            uint8_t bytes[4];
            std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
            // The record's four bytes in network order, as the field is little-endian.
            client.ip4 = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t{bytes[3]} << 24);
        } else if (peer.ss_family == AF_INET6) {
            // Other address families leave both addresses at their defaults.
            std::memcpy(client.ip6.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
        }
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    client_ = client;
}

void SimServer::forgetUser(SimDevice& device)
{
    // Clears exactly the fields useDevice fills, so an unbound device reports no user.
    device.boundConnectionUUID = {};
    device.clientId.clear();
    device.boundClientHostname.clear();
    device.boundConnectionIp = 0;
    device.boundConnectionIp6 = {};
}

void SimServer::useDevice(uint32_t address, const std::vector<uint8_t>* passwordMessage)
{
    // The status stays kBound unless a check below changes it; a device without a password needs
    // none.
    int32_t status = bindstatus::kBound;
    SimDevice report;
    std::shared_ptr<SimUsbDevice> usb;
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        number = currentNumber_;
        auto device = devices_.find(address);
        auto e = emulation_.find(address);
        // The checks run in order: unknown address, no emulation entry or bit 0 of state clear,
        // then a forced failure, then a device already bound, then one with no emulation, then the
        // password.
        if (device == devices_.end() || e == emulation_.end() || (device->second.state & 1) == 0) {
            status = bindstatus::kError;
        } else if (e->second.bindFailure) {
            status = *e->second.bindFailure;
        } else if (device->second.state & 2) {
            // Used already: by another client the requester may wait for it.
            status = e->second.boundTo == number ? bindstatus::kError : bindstatus::kInUse;
        } else if (e->second.usb == nullptr) {
            status = bindstatus::kError;
        } else if (e->second.password) {
            // The digest comes first in the password message; the clear
            // prefix after it does not take part.
            if (passwordMessage == nullptr)
                status = bindstatus::kPasswordNeeded;
            else if (passwordMessage->size() < 32 ||
                     std::string(passwordMessage->begin(), passwordMessage->begin() + 32) !=
                         digestText(*e->second.password))
                status = bindstatus::kWrongPassword;
        }
        // Binding records the connection number and sets bit value 2 of the state, which
        // stopUsingDevice, kick and releaseConnection clear again.
        if (status == bindstatus::kBound) {
            e->second.boundTo = number;
            device->second.state |= 2;
            device->second.boundConnectionUUID = loginAck_.connectionUUID;
            // As a real server does, so the client can tell it uses the device.
            device->second.clientId = client_.user;
            device->second.boundClientHostname = client_.host;
            device->second.boundConnectionIp = client_.ip4;
            device->second.boundConnectionIp6 = client_.ip6;
            report = device->second;
            usb = e->second.usb;
        }
    }
    // Notes have the form "BOUND address=5 conn=2"; a refusal adds the status.
    const std::string where = "address=" + std::to_string(address) + " conn=" + std::to_string(number);
    if (status != bindstatus::kBound) {
        note("REFUSED " + where + " status=" + std::to_string(status));
        sendMessage(SimMessageBuilder::bindAck(address, status));
        return;
    }
    // Reset and descriptor reads run under usbMutex_, the lock transfer holds around handle, so a
    // device is never reset in the middle of a request.
    SimMessage ack;
    {
        std::lock_guard<std::mutex> lock(usbMutex_);
        usb->reset();
        ack = SimMessageBuilder::bindAck(address, usb->speedCode(), usb->deviceDescriptor(),
                                         usb->configurationDescriptor(), usb->identity().product);
    }
    note("BOUND " + where);
    // The ack goes before the device change, so the client learns the result of its request first.
    sendMessage(ack);
    sendDeviceChanged(report);
}

void SimServer::stopUsingDevice(uint32_t address)
{
    SimDevice report;
    std::shared_ptr<SimUsbDevice> usb;
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        number = currentNumber_;
        auto device = devices_.find(address);
        auto e = emulation_.find(address);
        // Only the connection that bound the device may unbind it; number 0 means no connection,
        // and without that check an unbound device (boundTo 0) would match it.
        if (device != devices_.end() && e != emulation_.end() && e->second.boundTo == number &&
            number != 0) {
            e->second.boundTo = 0;
            device->second.state &= static_cast<uint8_t>(~2u);
            forgetUser(device->second);
            report = device->second;
            usb = e->second.usb;
        }
    }
    const std::string where = "address=" + std::to_string(address) + " conn=" + std::to_string(number);
    // A refusal covers an unknown address and a device not bound to this connection alike.
    if (usb == nullptr) {
        note("REFUSED " + where + " status=" + std::to_string(unbindstatus::kRefused));
        sendMessage(SimMessageBuilder::unbindAck(address, unbindstatus::kRefused));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(usbMutex_);
        usb->reset();
    }
    note("UNBOUND " + where + " reason=stop");
    sendMessage(SimMessageBuilder::unbindAck(address, unbindstatus::kReleased));
    sendDeviceChanged(report);
}

bool SimServer::kick(uint32_t address, std::chrono::milliseconds delay)
{
    SimDevice report;
    std::shared_ptr<SimUsbDevice> usb;
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        auto device = devices_.find(address);
        auto e = emulation_.find(address);
        // Only a device bound to the current connection can be taken away; otherwise nothing
        // changes and false is returned.
        if (device == devices_.end() || e == emulation_.end() || e->second.boundTo == 0 ||
            e->second.boundTo != currentNumber_)
            return false;
        number = e->second.boundTo;
        e->second.boundTo = 0;
        device->second.state &= static_cast<uint8_t>(~2u);
        forgetUser(device->second);
        report = device->second;
        usb = e->second.usb;
    }
    {
        std::lock_guard<std::mutex> lock(usbMutex_);
        usb->reset();
    }
    note("UNBOUND address=" + std::to_string(address) + " conn=" + std::to_string(number) +
         " reason=kick");
    bool sent = sendMessage(SimMessageBuilder::unbindAck(address, unbindstatus::kTakenAway));
    // A delay separates the unbind ack from the device change report; it holds up the calling
    // thread only.
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    // The report is sent even when the ack failed; true only when both sends succeeded.
    return sendDeviceChanged(report) && sent;
}

void SimServer::transfer(const SimMessage& message)
{
    std::shared_ptr<SimUsbDevice> usb;
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        number = currentNumber_;
        auto e = emulation_.find(message.address);
        // Three outcomes: forwarded to the device bound here; silently ignored when the address
        // has no emulated device; or refused with a note when a device exists but this connection
        // has not bound it.
        if (e != emulation_.end() && e->second.boundTo == number && number != 0)
            usb = e->second.usb;
        else if (e == emulation_.end() || e->second.usb == nullptr)
            return;   // no emulation: left to handlers a test installs
    }
    if (usb == nullptr) {
        // A device this client does not use gets nothing; the note shows the fault.
        note("UNBOUND-TRANSFER address=" + std::to_string(message.address) +
             " type=" + std::to_string(message.type) + " conn=" + std::to_string(number));
        return;
    }
    // answers_ is a member reused for every request, so its storage is kept; transfer runs from
    // dispatch on the serving thread.
    answers_.clear();
    {
        std::lock_guard<std::mutex> lock(usbMutex_);
        usb->handle(message, answers_);
    }
    // Sent after usbMutex_ is released, so a slow write does not hold up other device calls.
    sendAnswers(answers_);
}

void SimServer::releaseConnection(unsigned number)
{
    // Called after current_ has been cleared, so no device change is sent; the devices are only
    // unbound and reset.
    std::vector<std::pair<uint32_t, std::shared_ptr<SimUsbDevice>>> freed;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto& entry : emulation_) {
            if (entry.second.boundTo != number)
                continue;
            entry.second.boundTo = 0;
            auto device = devices_.find(entry.first);
            if (device != devices_.end()) {
                device->second.state &= static_cast<uint8_t>(~2u);
                forgetUser(device->second);
            }
            freed.emplace_back(entry.first, entry.second.usb);
        }
    }
    for (auto& entry : freed) {
        if (entry.second != nullptr) {
            // Each device is reset under usbMutex_, like every other device call.
            std::lock_guard<std::mutex> lock(usbMutex_);
            entry.second->reset();
        }
        note("UNBOUND address=" + std::to_string(entry.first) + " conn=" + std::to_string(number) +
             " reason=disconnect");
    }
}

bool SimServer::reportDevices()
{
    // Without a connection nothing is sent and false is returned.
    if (current() == nullptr)
        return false;
    bool ok = true;
    for (const SimDevice& device : devices())
        ok = sendDeviceChanged(device) && ok;
    return ok;
}

bool SimServer::sendMessage(const SimMessage& message)
{
    return sendMessage(message, static_cast<Compression>(compression_.load()));
}

bool SimServer::currentStreams(std::shared_ptr<SimFd>& conn, std::shared_ptr<SimTlsStream>& tls)
{
    // Both are taken under one lock so the TLS stream matches its connection; the copies keep them
    // alive while a write runs even if the serving thread drops current_.
    std::lock_guard<std::mutex> lock(stateMutex_);
    conn = current_;
    tls = currentTls_;
    return conn != nullptr;
}

bool SimServer::sendMessage(const SimMessage& message, Compression mode)
{
    std::shared_ptr<SimFd> conn;
    std::shared_ptr<SimTlsStream> tls;
    if (!currentStreams(conn, tls))
        return false;
    // frameScratch_ and blockScratch_ are shared scratch buffers, touched only under sendMutex_.
    std::lock_guard<std::mutex> lock(sendMutex_);
    // The message is copied once, straight into its frame.
    frameScratch_.resize(SimFrameCodec::kSizesLength + message.encodedSize());
    message.encodeTo(frameScratch_.data() + SimFrameCodec::kSizesLength);
    SimFrameCodec::frameInPlace(frameScratch_, mode, blockScratch_);
    return writeFrame(conn, tls, frameScratch_.data(), frameScratch_.size());
}

bool SimServer::sendAnswers(SimAnswerList& answers)
{
    std::shared_ptr<SimFd> conn;
    std::shared_ptr<SimTlsStream> tls;
    // An empty list sends nothing and returns false, as does a missing connection.
    if (answers.empty() || !currentStreams(conn, tls))
        return false;
    const auto mode = static_cast<Compression>(compression_.load());
    // The lock is held across the whole list, so no other sender's frame lands between these
    // answers.
    std::lock_guard<std::mutex> lock(sendMutex_);
    for (size_t i = 0; i < answers.size(); ++i) {
        std::vector<uint8_t>& frame = answers.frame(i);
        SimFrameCodec::frameInPlace(frame, mode, blockScratch_);
        // The first failed write ends the call, and later answers are not sent.
        if (!writeFrame(conn, tls, frame.data(), frame.size()))
            return false;
    }
    return true;
}

bool SimServer::sendMessageBytes(const std::vector<uint8_t>& message, Compression mode)
{
    // The bytes are framed as given, so a message that does not decode can be sent on purpose.
    return sendFrame(SimFrameCodec::encode(message, mode));
}

bool SimServer::sendRaw(const std::vector<uint8_t>& streamBytes)
{
    // Written as is, without any framing.
    return sendFrame(streamBytes);
}

bool SimServer::sendLoginAck()
{
    return sendMessage(SimMessageBuilder::loginAck(loginAck()));
}

bool SimServer::sendPingAnswer()
{
    return sendMessage(SimMessageBuilder::pingAnswer());
}

bool SimServer::sendTimeRequest()
{
    return sendMessage(SimMessageBuilder::timeRequest());
}

bool SimServer::sendDeviceChanged(const SimDevice& device)
{
    return sendMessage(SimMessageBuilder::deviceChanged(device));
}

bool SimServer::sendOversizeFrame(bool inCompressedSize)
{
    const uint32_t over = SimFrameCodec::kMaxSize + 1;
    // One past kMaxSize in either the compressed or the uncompressed size; only the sizes are
    // written, no payload follows.
    return sendFrame(inCompressedSize ? SimFrameCodec::encodeSizes(over, 33)
                                      : SimFrameCodec::encodeSizes(0, over));
}

bool SimServer::sendCorruptLz4Frame()
{
    return sendFrame(SimFrameCodec::corruptLz4Frame());
}

bool SimServer::sendBomb(unsigned count, uint8_t type, uint32_t size)
{
    SimMessage bomb(type);
    // Data of one repeated byte compresses well under LZ4, so a small frame carries a message of
    // `size` bytes; the frame is encoded once and sent `count` times.
    bomb.data.assign(size, 'A');
    const std::vector<uint8_t> frame = SimFrameCodec::encode(bomb.encode(), Compression::Lz4);
    for (unsigned i = 0; i < count; ++i)
        if (!sendFrame(frame))
            return false;
    return true;
}

bool SimServer::sendDeviceFlood(unsigned count, uint32_t first)
{
    // Written in slices so that the server never holds the whole flood.
    constexpr unsigned kSlice = 1000;
    SimDevice device;
    std::vector<uint8_t> slice;
    for (unsigned i = 0; i < count; ++i) {
        // Every device differs only in its address, counting up from first.
        device.address = first + i;
        const std::vector<uint8_t> frame =
            SimFrameCodec::encode(SimMessageBuilder::deviceChanged(device).encode(), Compression::Auto);
        slice.insert(slice.end(), frame.begin(), frame.end());
        // Written every 1000 frames and at the end: a count of 2500 writes after frames 1000, 2000
        // and 2500.
        if ((i + 1) % kSlice == 0 || i + 1 == count) {
            if (!sendFrame(slice))
                return false;
            slice.clear();
        }
    }
    return true;
}

void SimServer::closeAfter(unsigned n)
{
    // Counted down by takeCloseAfter once per dispatched message; 0 turns it off.
    closeAfter_ = n;
}

void SimServer::setSilent(bool silent)
{
    // When silent, dispatch still records messages and notes kClientReady but calls no handler,
    // and device changes are not reported.
    silent_ = silent;
}

void SimServer::setStalled(bool stalled)
{
    stalled_ = stalled;
    // The wake-up makes a poll already waiting on the socket start again with the new flag.
    wake();
}

void SimServer::setAnswerDelay(uint8_t type, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    answerDelays_[type] = delay;
}

void SimServer::closeConnection(bool abortive)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (current_ == nullptr)
            return;
        // Nothing is closed here: the read loops see the request, give up, and serveConnection
        // closes the socket in the way asked for.
        closeRequest_ = abortive ? kAbortiveClose : kOrderlyClose;
    }
    wake();
}

std::optional<SimServer::Received> SimServer::waitForMessage(uint8_t type,
                                                             std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(recordMutex_);
    size_t index = 0;
    // Picks the oldest kept message of the type not yet returned; marking it returned makes the
    // next call wait for a later one.
    auto found = [&] {
        for (size_t i = 0; i < received_.size(); ++i) {
            if (!returned_[i] && received_[i].message.type == type) {
                index = i;
                return true;
            }
        }
        return false;
    };
    // Only messages kept while setKeepReceived was on can be found.
    if (!recordCondition_.wait_for(lock, timeout, found))
        return std::nullopt;
    returned_[index] = true;
    return received_[index];
}

std::vector<SimServer::Received> SimServer::received() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return received_;
}

void SimServer::setKeepReceived(bool keep)
{
    keepReceived_ = keep;
}

void SimServer::clearReceived()
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Both lists are cleared together because returned_ runs parallel to received_.
    received_.clear();
    returned_.clear();
}

bool SimServer::waitForConnections(unsigned count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(recordMutex_);
    // Both counts are totals since construction; clearReceived does not reset them.
    return recordCondition_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool SimServer::waitForDisconnections(unsigned count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(recordMutex_);
    return recordCondition_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

unsigned SimServer::connections() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return accepted_;
}

bool SimServer::connected() const
{
    return current() != nullptr;
}

std::vector<std::string> SimServer::errors() const
{
    std::lock_guard<std::mutex> lock(recordMutex_);
    return errors_;
}

bool SimServer::renegotiate()
{
    std::shared_ptr<SimTlsStream> tls;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        tls = currentTls_;
    }
    // False when the current connection has no TLS.
    return tls != nullptr && tls->renegotiate();
}

int SimServer::dialOnce()
{
    // The last colon splits host from port, so "[::1]:5000" gives host "::1" once the brackets are
    // stripped below.
    const size_t colon = options_.dial.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = options_.dial.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), options_.dial.substr(colon + 1).c_str(), &hints, &found) != 0 || found == nullptr)
        return -1;
    // Only the first address found is tried.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, &::freeaddrinfo);
    const int fd = ::socket(info->ai_family, info->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, info->ai_protocol);
    if (fd < 0)
        return -1;
    // A fixed source port is bound with SO_REUSEADDR so a redial right after a close can reuse it.
    if (options_.dialSourcePort != 0) {
        sockaddr_storage source{};
        socklen_t length = 0;
        if (info->ai_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(source);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(options_.dialSourcePort);
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(source);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(options_.dialSourcePort);
            length = sizeof v4;
        }
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&source), length) != 0) {
            ::close(fd);
            return -1;
        }
    }
    bool connected = ::connect(fd, info->ai_addr, info->ai_addrlen) == 0;
    // The socket is non-blocking, so a pending connect is waited for up to two seconds and then
    // judged by SO_ERROR.
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pending = 0;
        socklen_t length = sizeof pending;
        connected = ::poll(&p, 1, 2000) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
    }
    if (!connected) {
        ::close(fd);
        return -1;
    }
    // The caller owns the returned descriptor; -1 covers every failure.
    return fd;
}

bool SimServer::startTls(const std::shared_ptr<SimFd>& conn, unsigned number, std::shared_ptr<SimTlsStream>& tls)
{
    // Without TLS the stream stays null and plain reads and writes are used.
    if (!options_.tls.enabled())
        return true;
    std::string why;
    tls = SimTlsStream::make(options_.tls, conn->get(), why);
    // A failed or slow handshake drops the connection: the caller skips serving it.
    if (tls == nullptr || !tls->accept(std::chrono::seconds(10), why)) {
        note("ERROR conn=" + std::to_string(number) + " tls " + why);
        return false;
    }
    note("TLS conn=" + std::to_string(number) + " version=" + tls->version() + " client=" + tls->peerSubject());
    return true;
}

void SimServer::serveLoop()
{
    // Named so that a profile or a benchmark can tell the server's work apart.
    pthread_setname_np(pthread_self(), "simserver");
    // Connection numbers count up from 1 for each connection that is served, or whose TLS
    // handshake is tried, in either mode; 0 means none.
    unsigned number = 0;
    while (!options_.dial.empty() && !stopping_) {
        const int fd = dialOnce();
        if (fd >= 0) {
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto conn = std::make_shared<SimFd>(fd);
            std::shared_ptr<SimTlsStream> tls;
            ++number;
            if (startTls(conn, number, tls)) {
                {
                    std::lock_guard<std::mutex> lock(stateMutex_);
                    currentTls_ = tls;
                }
                serveConnection(conn, number);
            }
        }
        // A second between attempts, cut short by stop.
        for (int slice = 0; slice < 4 && !stopping_; ++slice) {
            pollfd p{wakeFd_.get(), POLLIN, 0};
            ::poll(&p, 1, kPollSliceMs);
        }
    }
    // One connection is served at a time; while it is served, new clients wait in the listen
    // backlog.
    while (options_.dial.empty() && !stopping_) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, kPollSliceMs);
        if (r < 0 && errno != EINTR) {
            note("ERROR conn=0 " + errnoText("poll"));
            return;
        }
        // The eventfd is drained so the next poll does not return at once.
        if (fds[1].revents & POLLIN) {
            uint64_t drained = 0;
            while (::read(wakeFd_.get(), &drained, sizeof drained) > 0) {
            }
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        // A failed accept is skipped and the loop polls again.
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto conn = std::make_shared<SimFd>(fd);
        std::shared_ptr<SimTlsStream> tls;
        ++number;
        if (!startTls(conn, number, tls))
            continue;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            currentTls_ = tls;
        }
        serveConnection(conn, number);
    }
}

void SimServer::serveConnection(std::shared_ptr<SimFd> conn, unsigned number)
{
    {
        // Per-connection state is reset before anything is read, so a new client starts
        // unidentified and not ready.
        std::lock_guard<std::mutex> lock(stateMutex_);
        current_ = conn;
        currentNumber_ = number;
        client_ = ClientIdentity();
        clientReady_ = false;
        closeRequest_ = kNoClose;
    }
    // Cleared so the first read tries recv at once instead of polling.
    drained_ = false;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        ++accepted_;
    }
    recordCondition_.notify_all();
    note("CONNECTED conn=" + std::to_string(number));

    const int fd = conn->get();
    std::shared_ptr<SimTlsStream> tls;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        tls = currentTls_;
    }
    // Small frames are read ahead of their turn, so a run of them costs one
    // read; a large frame's data mostly goes straight to its message.
    constexpr size_t kReadAhead = 4096;
    std::vector<uint8_t> inbox(kReadAhead);
    size_t inboxAt = 0;
    size_t inboxEnd = 0;
    // Serves bytes from the read-ahead inbox first. Reaching the socket read means the inbox is
    // empty: it was either empty already or fully copied out. A need of 4096 or more goes straight
    // into the caller's buffer; a smaller one reads up to 4096 into the inbox and keeps the
    // surplus, e.g. need 10 with 300 received copies 10 and leaves 290 for later calls.
    auto readPlain = [&](uint8_t* buffer, size_t n, size_t& got) {
        got = 0;
        if (n == 0)
            return true;
        if (inboxAt != inboxEnd) {
            // Bytes read ahead wait like those still in the socket would.
            if (!waitWhileStalled())
                return false;
            got = std::min(n, inboxEnd - inboxAt);
            std::memcpy(buffer, inbox.data() + inboxAt, got);
            inboxAt += got;
            if (got == n)
                return true;
        }
        size_t more = 0;
        const size_t need = n - got;
        if (need >= kReadAhead) {
            const bool ok = readAtLeast(fd, buffer + got, need, need, more);
            got += more;
            return ok;
        }
        const bool ok = readAtLeast(fd, inbox.data(), need, kReadAhead, more);
        const size_t take = std::min(need, more);
        if (take > 0)
            std::memcpy(buffer + got, inbox.data(), take);
        got += take;
        inboxAt = take;
        inboxEnd = more;
        return ok;
    };
    auto readAll = [&](uint8_t* buffer, size_t n, size_t& got) {
        // TLS reads bypass the inbox, since the TLS stream buffers decrypted bytes itself.
        return tls != nullptr ? readExactTls(*tls, fd, buffer, n, got) : readPlain(buffer, n, got);
    };
    auto reject = [&](const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(recordMutex_);
            // Kept for errors() and also passed to the note observer.
            errors_.push_back(why);
        }
        note("ERROR conn=" + std::to_string(number) + " " + why);
    };

    std::vector<uint8_t> sizeBytes(SimFrameCodec::kSizesLength);
    uint8_t head[SimMessage::kHeaderSize];
    std::vector<uint8_t> payload;
    std::vector<uint8_t> bytes;
    // Reused while messages are not kept, so their data costs no allocation.
    Received received;
    while (!stopping_) {
        size_t got = 0;
        if (!readAll(sizeBytes.data(), sizeBytes.size(), got)) {
            // A stream that ends cleanly between frames, or ends because of a stop or close
            // request, is not an error.
            if (got != 0 && !stopping_ && closeRequest_ == kNoClose)
                reject("stream ended inside the frame sizes");
            break;
        }
        FrameSizes sizes;
        std::string why;
        if (!SimFrameCodec::decodeSizes(sizeBytes.data(), sizeBytes.size(), sizes, why)) {
            reject(why);
            break;
        }
        // A raw frame's payload is the message itself: its header is read
        // apart and its data straight into the message.
        const bool raw = sizes.compressedSize == 0 && sizes.uncompressedSize != 0;
        // For a raw frame of 100 payload bytes, the first kHeaderSize go into head and the rest
        // into the message's data; other frames are read whole into payload, decoded into bytes,
        // then parsed.
        const size_t payloadSize = SimFrameCodec::payloadLength(sizes);
        const size_t headSize = raw ? std::min(payloadSize, SimMessage::kHeaderSize) : 0;
        std::vector<uint8_t>& rest = raw ? received.message.data : payload;
        rest.resize(payloadSize - headSize);
        size_t restGot = 0;
        // got is the number of header bytes read and restGot the number of data bytes, so their
        // sum reports how far the frame got.
        if (!readAll(head, headSize, got) || !readAll(rest.data(), rest.size(), restGot)) {
            if (!stopping_ && closeRequest_ == kNoClose)
                reject("stream ended inside a frame after " + std::to_string(got + restGot) + " of " +
                       std::to_string(payloadSize) + " payload bytes");
            break;
        }
        if (!(raw ? SimMessage::decodeHeader(head, payloadSize, received.message, why)
                  : SimFrameCodec::decodePayload(sizes, payload.data(), payload.size(), bytes, why) &&
                        SimMessage::decode(bytes.data(), bytes.size(), received.message, why))) {
            reject(why);
            break;
        }
        received.compressedSize = sizes.compressedSize;
        received.connection = number;
        if (receiveObserver_)
            receiveObserver_(received);
        // When kept, the message is copied before being moved into the record because dispatch
        // still needs it; the next frame resizes the moved-from data before use.
        if (keepReceived_) {
            const SimMessage message = received.message;
            record(std::move(received));
            dispatch(message);
        } else {
            dispatch(received.message);
        }
        // Checked after dispatch, so the last counted message is handled before the connection
        // closes.
        if (takeCloseAfter())
            break;
    }

    int request = kNoClose;
    {
        // Clearing current_ first stops new sends to this socket; a send that already holds its
        // copy may still finish or fail.
        std::lock_guard<std::mutex> lock(stateMutex_);
        current_.reset();
        currentTls_.reset();
        currentNumber_ = 0;
        clientReady_ = false;
        request = closeRequest_;
        closeRequest_ = kNoClose;
    }
    // Bindings are released before the socket is closed, so devices are reset even when the client
    // vanished.
    releaseConnection(number);
    if (request == kAbortiveClose) {
        // A zero linger makes the close send a reset instead of an orderly end.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
        // TLS gets its close notification first; shutdown then ends both directions, so any sender
        // still holding the connection fails.
        if (tls != nullptr)
            tls->closeNotify();
        ::shutdown(fd, SHUT_RDWR);
    }
    conn.reset();
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // Counted only after the socket is shut down, so waitForDisconnections returns once the
        // close is visible.
        ++closed_;
    }
    recordCondition_.notify_all();
    note("DISCONNECTED conn=" + std::to_string(number));
}

bool SimServer::waitReadable(int fd)
{
    // Each pass waits at most one slice, so stop, close and stall requests
    // are seen promptly even when the wake-up is missed.
    while (!stopping_ && closeRequest_ == kNoClose) {
        bool stalled = stalled_;
        // While stalled, the socket is replaced by -1, which poll ignores, so only the wake-up and
        // the time slice end the wait.
        pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {stalled ? -1 : fd, POLLIN, 0}};
        int r = ::poll(fds, 2, kPollSliceMs);
        if (r < 0 && errno != EINTR)
            return false;
        if (fds[0].revents & POLLIN) {
            uint64_t drained = 0;
            while (::read(wakeFd_.get(), &drained, sizeof drained) > 0) {
            }
        }
        // A stall asked for during the poll holds from now on: bytes sent
        // after it was asked for stay unread.
        if (!stalled && !stalled_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
    }
    // False means a stop, close request or poll error, never data.
    return false;
}

bool SimServer::readAtLeast(int fd, uint8_t* buffer, size_t least, size_t most, size_t& got)
{
    got = 0;
    // While bytes flow and nothing asks the loop to pause, the read comes
    // first: a poll before every read would double the calls. Once a read
    // has drained the socket, the next one polls first.
    bool wait = drained_;
    while (got < least) {
        if ((wait || stalled_ || stopping_ || closeRequest_ != kNoClose) && !waitReadable(fd))
            return false;
        ssize_t r = ::recv(fd, buffer + got, most - got, MSG_DONTWAIT);
        // After EAGAIN the next pass polls; after data it reads again at once.
        wait = r < 0;
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            // recv returning 0 means the peer closed its side.
            return false;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    // E.g. most 4096 and 300 received sets drained_; a read that filled its buffer leaves it
    // clear.
    drained_ = got < most;
    return true;
}

bool SimServer::waitWhileStalled()
{
    // Used for bytes already in the inbox, so a stall holds them back just as it holds back bytes
    // in the socket.
    while (stalled_ && !stopping_ && closeRequest_ == kNoClose) {
        pollfd wake{wakeFd_.get(), POLLIN, 0};
        if (::poll(&wake, 1, kPollSliceMs) > 0) {
            uint64_t drained = 0;
            while (::read(wakeFd_.get(), &drained, sizeof drained) > 0) {
            }
        }
    }
    return !stopping_ && closeRequest_ == kNoClose;
}

bool SimServer::readExactTls(SimTlsStream& tls, int fd, uint8_t* buffer, size_t n, size_t& got)
{
    got = 0;
    while (got < n) {
        // Records already decrypted are read before any wait on the socket.
        size_t done = 0;
        const SimTlsStream::Result r = tls.read(buffer + got, n - got, done);
        if (r == SimTlsStream::kDone) {
            got += done;
        } else if (r == SimTlsStream::kWantRead) {
            if (!waitReadable(fd))
                return false;
        } else if (r == SimTlsStream::kWantWrite) {
            if (stopping_ || closeRequest_ != kNoClose)
                return false;
            // A pending TLS write is waited for at most one slice per pass, and stop or close are
            // checked between passes.
            pollfd out{fd, POLLOUT, 0};
            ::poll(&out, 1, kPollSliceMs);
        } else {
            return false;
        }
    }
    return true;
}

void SimServer::record(Received received)
{
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        received_.push_back(std::move(received));
        // A false entry is appended with every record to keep returned_ parallel to received_.
        returned_.push_back(false);
    }
    // Wakes waitForMessage callers.
    recordCondition_.notify_all();
}

void SimServer::dispatch(const SimMessage& message)
{
    // Set even when silent, so readiness is known when handlers resume.
    if (message.type == msg::kClientReady) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        clientReady_ = true;
    }
    if (silent_)
        return;
    Handler handler;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        // Copied under the lock and called outside it, so a handler can call setHandler or
        // setAnswerDelay without locking handlerMutex_ twice; operator[] gives an empty handler
        // and no delay for a type never set, and an empty handler does nothing.
        handler = handlers_[message.type];
        delay = answerDelays_[message.type];
    }
    // In slices, so a stop or close is not held up by it.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !stopping_ && closeRequest_ == kNoClose)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(kPollSliceMs)));
    if (handler)
        handler(message);
}

bool SimServer::takeCloseAfter()
{
    // Decrements atomically and returns true only on the step from 1 to 0: after closeAfter(3),
    // the third message returns true; a failed exchange reloads left and retries.
    unsigned left = closeAfter_.load();
    while (left > 0) {
        if (closeAfter_.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return false;
}

void SimServer::note(const std::string& text)
{
    // Runs on whichever thread produced the note, serving or sending.
    if (noteObserver_)
        noteObserver_(text);
}

void SimServer::wake()
{
    if (!wakeFd_.valid())
        return;
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes it readable for every poll that watches it.
    ssize_t ignored = ::write(wakeFd_.get(), &one, sizeof one);
    (void)ignored;  // a full counter already means "wake up"
}

std::shared_ptr<SimFd> SimServer::current() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return current_;
}

bool SimServer::sendFrame(const std::vector<uint8_t>& frame)
{
    std::shared_ptr<SimFd> conn;
    std::shared_ptr<SimTlsStream> tls;
    if (!currentStreams(conn, tls))
        return false;
    // The lock keeps this frame whole among concurrent senders.
    std::lock_guard<std::mutex> lock(sendMutex_);
    return writeFrame(conn, tls, frame.data(), frame.size());
}

bool SimServer::writeFrame(const std::shared_ptr<SimFd>& conn, const std::shared_ptr<SimTlsStream>& tls,
                           const uint8_t* frame, size_t size)
{
    // One deadline for the whole frame, so partial writes all count against options_.sendTimeout;
    // a timeout or stop may leave part of the frame sent.
    const auto deadline = std::chrono::steady_clock::now() + options_.sendTimeout;
    size_t sent = 0;
    while (tls != nullptr && sent < size) {
        size_t done = 0;
        const SimTlsStream::Result r = tls->write(frame + sent, size - sent, done);
        if (r == SimTlsStream::kDone) {
            sent += done;
            continue;
        }
        if (r != SimTlsStream::kWantRead && r != SimTlsStream::kWantWrite)
            return false;
        // When TLS wants to read during a write, the wait is only 20 ms per pass.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopping_)
            return false;
        pollfd out{conn->get(), static_cast<short>(r == SimTlsStream::kWantRead ? POLLIN : POLLOUT), 0};
        // The serving thread may be the one to read what this write waits for.
        ::poll(&out, 1, static_cast<int>(std::min<long>(left.count(), r == SimTlsStream::kWantRead ? 20 : kPollSliceMs)));
    }
    while (tls == nullptr && sent < size) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE;
        // MSG_DONTWAIT lets the deadline be checked between attempts.
        ssize_t r = ::send(conn->get(), frame + sent, size - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopping_)
            return false;
        pollfd out{conn->get(), POLLOUT, 0};
        ::poll(&out, 1, static_cast<int>(std::min<long>(left.count(), kPollSliceMs)));
    }
    return true;
}

}  // namespace simserver
