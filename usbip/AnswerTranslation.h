#pragma once

#include "link/MessageHeader.h"
#include "usbip/PendingRequest.h"
#include "usbip/UsbipHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Server to kernel: turns a server's answer to a transfer request into the
// USB/IP RET_SUBMIT for vhci_hcd. Server answers are untrusted: every length
// they claim is bounded by the request and by the bytes the message holds,
// and the kernel always gets an answer that agrees with itself (its actual
// length equals the data that follows and, for isochronous answers, the sum
// of the packets' actual lengths).

// Statuses the bridge gives to answers it cannot pass on as they are.
constexpr int32_t kAnswerStatusMalformed = -71;  // -EPROTO: the answer is shorter than its fixed part
constexpr int32_t kAnswerStatusOverflow = -75;   // -EOVERFLOW: more IN data than the request asked for

// A run of IN data inside the answer message (offsets from its first byte),
// so the driver can send it from the message without a copy.
struct DataSpan {
    size_t offset = 0;
    size_t length = 0;
};

struct RetSubmit {
    UsbipHeader header;
    std::vector<DataSpan> data;           // the IN data, in the order it goes to the kernel
    std::vector<uint8_t> isoDescriptors;  // 16 bytes per packet, big-endian; isochronous answers only

    std::array<uint8_t, kUsbipHeaderSize> headerBytes() const { return buildUsbipHeader(header); }
    size_t dataLength() const;
    // Header, data and descriptors back to back, as the kernel reads them.
    std::vector<uint8_t> bytes(const MessageHeader& answer) const;
};

enum class AnswerAction {
    Send,            // write `ret` to the request's socket
    UnexpectedType,  // not an answer to a transfer request: the caller logs it
};

struct AnswerTranslation {
    AnswerAction action = AnswerAction::UnexpectedType;
    RetSubmit ret;
    // Set when a SET_CONFIGURATION succeeded: the device's configuration in
    // force from now on.
    std::optional<uint16_t> newConfiguration;
};

// The piece of an answer a send to the kernel stopped in.
enum class RetPiece {
    Header,
    Data,
    IsoDescriptors,
};

// The piece of `ret` that holds part `index` of the parts list header, data
// spans, descriptors (in that order).
RetPiece retPieceAt(const RetSubmit& ret, size_t index);

// The log format ("..., error %lu (%s)") for an answer of message type
// `answerType` whose send stopped in `piece`; `partial` when some of that
// piece had gone. Null when nothing is to be logged: a socket already closed
// (EBADF) with nothing of the piece sent.
const char* retSendFailureFormat(uint8_t answerType, RetPiece piece, bool partial, int err);

// The answer goes to the request's own device id, whatever address the
// server put in it.
AnswerTranslation translateAnswer(const PendingRequest& request, const MessageHeader& answer);

// A bulk or interrupt answer that says the transfer was cancelled (unlinked
// or killed at the server): a failure result carries no actual length, so
// nothing of it moved.
bool cancelledWithoutData(const MessageHeader& answer);

// Where the packets' bytes sit in the data area of an isochronous answer.
enum class IsoDataLayout {
    BackToBack,  // each packet's actual bytes right after the previous packet's
    Slots,       // each packet at the start of a slot as long as its requested length
};

// Decided from the size of the data area: an area exactly as long as the
// packets' requested lengths holds slots (the form a compact answer is
// rebuilt into); otherwise the packets lie back to back.
IsoDataLayout isoDataLayout(const MessageHeader& answer, size_t packetCount);

// Rebuilds a compact isochronous answer (76) as an isochronous answer (37)
// whose packets sit in slots as long as their requested lengths. One whose
// counts and lengths do not fit its size becomes an answer with the result
// kAnswerStatusMalformed and no packets, so the request is still answered.
// Null only for another type or when memory is short.
MessagePtr rebuildCompactIsoAck(const MessageHeader& compact);
