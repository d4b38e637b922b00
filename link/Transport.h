#pragma once

#include "link/ByteStream.h"
#include "link/FrameCodec.h"
#include "link/GrowBuffer.h"
#include "link/MessageHeader.h"
#include "link/PeerQuota.h"
#include "link/ReadAhead.h"
#include "link/TransportOwner.h"

#include <wx/object.h>
#include <wx/string.h>

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>

class Application;

// The byte and message channel to one server. Subclasses supply the byte
// stream (plain socket or TLS); the framing on top of it lives here.
class Transport : public wxObject {
public:
    Transport(Application* application, const wxString& host, int port, bool useTLS);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    virtual bool isClosed() = 0;
    // "" on success, else the reason.
    virtual wxString connect() = 0;
    virtual void close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void freeSSL() = 0;
    virtual int getLastSSLError() = 0;
    // Byte operations by name, plain and TLS: a count, 0 when the peer
    // closed, negative on failure. The framing goes through the stream.
    virtual int recv(void* buffer, int length) = 0;
    virtual int readSSL(void* buffer, int length) = 0;
    virtual int send(const void* bytes, int length) = 0;
    virtual int writeSSL(const void* bytes, int length) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;

    // The peer's address as text, "" when it cannot be had.
    wxString getPeerIPAsString();

    // Frames and writes one message; one sender at a time. frameBuffer is
    // the caller's, kept across calls so that steady sending allocates
    // nothing. The message is taken either way: true when the whole frame
    // was written.
    bool sendMsg(MessagePtr message, GrowBuffer& frameBuffer);
    // The two halves of sendMsg. frameMsg: the frame's length at the start
    // of frameBuffer, 0 when the message cannot be sent (logged).
    size_t frameMsg(const MessageHeader& message, GrowBuffer& frameBuffer);
    enum class WriteResult { Done, WouldBlock, Failed };
    // Writes the frame's bytes from `written` on, advancing it. With
    // `tryOnly` it returns WouldBlock at the first write that would wait;
    // the rest may then be written by another call, from any thread. A
    // failure is logged.
    WriteResult writeFrame(const uint8_t* frame, size_t length, size_t& written, bool tryOnly);
    // Reads one frame; the receive thread only. Null when the stream ended,
    // the read was stopped or failed, or the frame was bad (logged here).
    MessagePtr readMsg();
    // Exactly n bytes: positive when all arrived, 0 when the peer closed or
    // rxStop ended the read, negative on a read error.
    int readFully(uint8_t* buffer, uint32_t n);

    const wxString& host() const { return host_; }
    int port() const { return port_; }
    bool useTLS() const { return useTLS_; }
    Application* application() const { return application_; }
    int32_t compressionLimit() const { return compressionLimit_; }
    const std::array<uint8_t, 16>& transportId() const { return transportId_; }

    // The connection that took this transport; until then the framing uses
    // flags of its own (id 0).
    void setOwner(TransportOwner* owner) { owner_ = owner != nullptr ? owner : &standalone_; }
    TransportOwner& owner() { return *owner_; }

    // A slot of the quota its lookup service admitted the server under,
    // held until the server has logged in (loggedIn) or the transport goes.
    // The receive thread gives it back; nothing else touches it once the
    // transport is handed on.
    void holdUntilLogin(std::unique_ptr<PeerQuota::Ticket> ticket) { loginTicket_ = std::move(ticket); }
    void loggedIn() { loginTicket_.reset(); }
    // A slot held for as long as the transport exists.
    void holdForLife(std::unique_ptr<PeerQuota::Ticket> ticket) { lifeTicket_ = std::move(ticket); }

    // Made by the manual lookup for a hub the user listed. A server that
    // dialled in may come from a hub's address, even from its port, and
    // speaks for no hub.
    void markManualHub() { manualHub_ = true; }
    bool manualHub() const { return manualHub_; }

protected:
    // The stream the framing reads and writes; set once by the subclass's
    // constructor, before any framing runs.
    void useStream(ByteStream& stream) { stream_ = &stream; }
    ByteStream& stream() { return *stream_; }

private:
    enum class Direction { Tx, RxSize, RxData };
    void logIoFailure(Direction direction, int result, int savedErrno);

    int32_t compressionLimit_;
    // A frame's size and a small frame's rest come in one read call.
    ReadAhead readAhead_;
    GrowBuffer receiveBuffer_;
    GrowBuffer decompressionBuffer_;
    wxString host_;
    int port_;
    bool useTLS_;
    bool manualHub_ = false;
    TransportOwner standalone_;
    TransportOwner* owner_ = &standalone_;
    Application* application_;
    std::array<uint8_t, 16> transportId_{};
    std::unique_ptr<PeerQuota::Ticket> loginTicket_;
    std::unique_ptr<PeerQuota::Ticket> lifeTicket_;
    ByteStream* stream_ = nullptr;
};
