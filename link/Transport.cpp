/*
 * Framing over whatever ByteStream the subclass installs. sendMsg is frameMsg, which encodes into
 * the caller's buffer through framecodec, followed by writeFrame, which pushes the bytes through
 * the stream, blocking or not. readMsg reads a header through readFully and rejects bad sizes
 * before allocating. It then reads a large raw message straight into its own block, or reads the
 * payload into receiveBuffer_ and decodes it. Failures go to logIoFailure, which each direction
 * skips once the other has marked its end in the owner, so a closing connection is logged once.
 */
#include "link/Transport.h"

#include "core/Application.h"
#include "link/LittleEndian.h"

#include <wx/log.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using framecodec::FrameError;

namespace {
// Below this a raw message costs less to copy than a second read call.
constexpr uint32_t kDirectReadMin = 4096;
}  // namespace

Transport::Transport(Application* application, const wxString& host, int port, bool useTLS)
    : compressionLimit_(framecodec::kDefaultCompressionLimit),
      host_(host.Clone()),
      port_(port),
      useTLS_(useTLS),
      application_(application)
{
    // Without an application the codec's default limit stands.
    if (application_ != nullptr)
        compressionLimit_ = static_cast<int32_t>(
            application_->readConfigLong("/Transport/CompressionLimit", framecodec::kDefaultCompressionLimit));
}

Transport::~Transport() = default;

bool Transport::sendMsg(MessagePtr message, GrowBuffer& frameBuffer)
{
    const size_t length = frameMsg(*message, frameBuffer);
    // The message is dropped once its bytes are in frameBuffer, so it is not held through a write
    // that may wait.
    message.reset();
    size_t written = 0;
    // A zero length means framing failed and was already logged; no write is attempted then.
    return length != 0 && writeFrame(frameBuffer.data(), length, written, false) == WriteResult::Done;
}

size_t Transport::frameMsg(const MessageHeader& message, GrowBuffer& frameBuffer)
{
    TransportOwner& own = owner();
    const int id = own.connectionId;
    framecodec::EncodedFrame frame = framecodec::encodeFrame(message, compressionLimit_, frameBuffer);
    // Only an oversized message marks the owner's error flag; an allocation failure is just
    // logged.
    if (frame.error == FrameError::TooBig) {
        own.error = true;
        wxLogError("Msg too big (%u bytes) to send!", static_cast<unsigned>(frame.messageSize));
        return 0;
    }
    if (frame.error != FrameError::None) {
        wxLogError("Connection %d could not get %u bytes to send a message", id,
                   static_cast<unsigned>(frame.messageSize + framecodec::kHeaderSize));
        return 0;
    }
    return frame.length;
}

Transport::WriteResult Transport::writeFrame(const uint8_t* frame, size_t length, size_t& written, bool tryOnly)
{
    while (written < length) {
        const uint8_t* from = frame + written;
        const int left = static_cast<int>(length - written);
        // errno is cleared first, so a failure that sets no errno reaches logIoFailure as 0 and is
        // logged as "closed".
        errno = 0;
        int r = tryOnly ? stream_->tryWrite(from, left) : stream_->write(from, left);
        const int savedErrno = errno;
        if (r > 0) {
            // A result larger than asked is clamped, so `written` never passes `length`.
            written += static_cast<size_t>(r > left ? left : r);
            continue;
        }
        // Only a would-block result in try mode returns early. `written` already holds the
        // progress, so a later call resumes from there.
        if (tryOnly && r < 0 && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK))
            return WriteResult::WouldBlock;
        if (!owner().rxEnded)
            logIoFailure(Direction::Tx, r, savedErrno);
        return WriteResult::Failed;
    }
    return WriteResult::Done;
}

MessagePtr Transport::readMsg()
{
    TransportOwner& own = owner();
    // Logs a read that ended the stream, unless the send side ended first.
    auto readFailed = [&own, this](Direction direction, int r) {
        // errno is taken before anything else can change it.
        const int savedErrno = errno;
        if (!own.txEnded)
            logIoFailure(direction, r, savedErrno);
    };
    uint8_t header[framecodec::kHeaderSize];
    int r = readFully(header, sizeof header);
    if (r <= 0) {
        readFailed(Direction::RxSize, r);
        return nullptr;
    }

    const framecodec::FrameSizes sizes = framecodec::decodeFrameHeader(header);
    // Bad sizes are rejected before any buffer is reserved for them.
    if (!framecodec::frameSizesAcceptable(sizes)) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", sizes.compressedSize,
                   sizes.uncompressedSize);
        return nullptr;
    }

    const uint32_t n = framecodec::framePayloadLength(sizes);
    // A large raw message is read straight into its own block when the frame
    // holds exactly that message, the usual case: one more read call, one
    // copy less. Anything else takes the general path below with the bytes
    // already read.
    uint8_t head[MessageHeader::kSize];
    size_t headRead = 0;
    // For example, with n = 8192 the fast path is taken only when the header's dataLength equals
    // 8192 minus MessageHeader::kSize. Otherwise the header bytes are carried into the general
    // path.
    if (sizes.compressedSize == 0 && n >= kDirectReadMin) {
        r = readFully(head, sizeof head);
        if (r <= 0) {
            readFailed(Direction::RxData, r);
            return nullptr;
        }
        headRead = sizeof head;
        const uint32_t dataLength = le::get32(head + MessageHeader::kDataLengthOffset);
        // The sum is done in 64 bits, so a dataLength near 2^32 cannot wrap around to equal n.
        if (MessageHeader::kSize + static_cast<uint64_t>(dataLength) == n) {
            MessagePtr message = allocMessageWithHeader(head);
            if (!message) {
                own.noMemory = true;
                wxLogError("Connection %d could not get %u bytes to receive a message",
                           static_cast<int>(own.connectionId), n);
                return nullptr;
            }
            // dataLength 0 is skipped because readFully returns 0 for an empty read, which would
            // count as the stream's end.
            if (dataLength != 0 && (r = readFully(message->data(), dataLength)) <= 0) {
                readFailed(Direction::RxData, r);
                return nullptr;
            }
            return message;
        }
    }
    if (!receiveBuffer_.reserve(n)) {
        own.noMemory = true;
        wxLogError("Connection %d could not get %u bytes to receive a message", static_cast<int>(own.connectionId), n);
        return nullptr;
    }
    // The header already read is placed first, so the buffer holds the frame from its start.
    if (headRead != 0)
        std::memcpy(receiveBuffer_.data(), head, headRead);
    // A frame read in part above is longer than its first message header.
    r = readFully(receiveBuffer_.data() + headRead, n - static_cast<uint32_t>(headRead));
    if (r <= 0) {
        readFailed(Direction::RxData, r);
        return nullptr;
    }

    framecodec::DecodedFrame frame = framecodec::decodeFramePayload(sizes, receiveBuffer_.data(), n, decompressionBuffer_);
    // Every error is logged; the message is returned whatever its state.
    switch (frame.error) {
    case FrameError::None:
        break;
    case FrameError::Decompress:
        wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(sizes.uncompressedSize),
                   static_cast<int>(sizes.compressedSize), frame.lz4Result);
        break;
    case FrameError::NoMemory:
        own.noMemory = true;
        wxLogError("Connection %d could not get %u bytes to receive a message", static_cast<int>(own.connectionId),
                   sizes.uncompressedSize);
        break;
    default:
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", sizes.compressedSize,
                   sizes.uncompressedSize);
        break;
    }
    return std::move(frame.message);
}

int Transport::readFully(uint8_t* buffer, uint32_t n)
{
    TransportOwner& own = owner();
    // A read of nothing is what the stream gives once the peer has closed it.
    if (n == 0)
        return 0;
    // Bytes the read-ahead already holds are used first and may satisfy the whole request without
    // a read.
    uint32_t done = static_cast<uint32_t>(readAhead_.take(buffer, n));
    // rxStop is checked before each read. A stop leaves done < n, so the result is 0.
    while (done < n && !own.rxStop.load(std::memory_order_acquire)) {
        const uint32_t wanted = n - done;
        // Less than the read-ahead holds is read through it; more goes
        // straight to its place.
        const bool ahead = wanted < ReadAhead::kSize;
        // Cleared so the EAGAIN test sees only this call's errno.
        errno = 0;
        int r = ahead ? stream_->readSome(readAhead_.room(), static_cast<int>(ReadAhead::kSize))
                      : stream_->read(buffer + done, static_cast<int>(wanted));
        if (r < 0) {
            // A receive time-out: look at rxStop, then wait again.
            if (errno == EAGAIN)
                continue;
            return r;
        }
        if (r == 0)
            return 0;
        if (ahead) {
            readAhead_.filled(static_cast<size_t>(r));
            // At most `wanted` is taken; any surplus stays in the read-ahead for the next call.
            done += static_cast<uint32_t>(readAhead_.take(buffer + done, wanted));
        } else {
            done += std::min(static_cast<uint32_t>(r), wanted);
        }
    }
    // 1 rather than a byte count: callers only test the sign.
    return done == n ? 1 : 0;
}

void Transport::logIoFailure(Direction direction, int result, int savedErrno)
{
    const int id = owner().connectionId;
    const bool tx = direction == Direction::Tx;
    // A zero result is the peer's orderly close, whatever errno holds.
    if (result == 0) {
        if (tx)
            wxLogMessage("Connection %d remotely disconnected gracefully (tx)", id);
        else
            wxLogMessage("Connection %d remotely disconnected gracefully (rx)", id);
        return;
    }
    // Recognised errno values get their own message without a number; only other values fall
    // through to the numbered message.
    switch (savedErrno) {
    case ECONNRESET:
        if (tx)
            wxLogMessage("Connection %d remotely disconnected abruptly (tx)", id);
        else
            wxLogMessage("Connection %d remotely disconnected abruptly (rx)", id);
        return;
    case EINTR:
        if (tx)
            wxLogMessage("Connection %d socket closed (tx)", id);
        else
            wxLogMessage("Connection %d socket closed (rx)", id);
        return;
    case 0:
        if (tx)
            wxLogMessage("Connection %d closed (tx)", id);
        else
            wxLogMessage("Connection %d closed (rx)", id);
        return;
    default:
        break;
    }
    // With TLS the number that says what went wrong is the library's code.
    const int number = stream_->errorNumber(savedErrno);
    const char* text = std::strerror(savedErrno);
    if (direction == Direction::Tx)
        wxLogMessage("Connection %d sending msg didnt complete due to error %d, %s", id, number, text);
    else if (direction == Direction::RxSize)
        wxLogMessage("Connection %d receiving msg size didnt complete due to error %d, %s", id, number, text);
    else
        wxLogMessage("Connection %d receiving msg data didnt complete due to error %d, %s", id, number, text);
}

wxString Transport::getPeerIPAsString()
{
    sockaddr_storage address{};
    static_assert(sizeof address >= 128, "room for any socket address");
    // The length handed over is the storage's capacity; the assertion keeps 128 within it.
    socklen_t length = 128;
    if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return wxString();
    // Zero-filled, so a family other than IPv4 or IPv6 gives an empty string.
    char text[64] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return wxString(text, wxConvLibc);
}
