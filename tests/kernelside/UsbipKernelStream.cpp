/*
 * Plays the kernel's side of one USB/IP device stream. submit and unlink build a 48-byte header
 * with encodePdu, send it and any OUT payload over the socket, and record the seqnum in waiting_
 * with its direction, buffer length and, for an unlink, the seqnum it cancels. readOne reads one
 * answer, checks it against waiting_ and reads any IN data after it. reply waits for one seqnum
 * and parks answers to other requests in early_, which nextReply hands out first, oldest first.
 * The transfer helpers pair one submit with its reply, and every failure leaves a reason through
 * fail and returns 0 or an empty optional.
 */
#include "UsbipKernelStream.h"

#include "BoundedIo.h"

namespace kernelside {

UsbipKernelStream::UsbipKernelStream(UniqueFd socket, uint32_t devid, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), devid_(devid), timeout_(timeout)
{
}

// Stores the reason that error() returns; the false result lets a bool method end with it, while
// the callers here return 0 or an empty optional themselves.
bool UsbipKernelStream::fail(const std::string& why)
{
    error_ = why;
    return false;
}

uint32_t UsbipKernelStream::submit(uint8_t endpointAddress, int32_t length, const std::vector<uint8_t>& out,
                                   const std::array<uint8_t, 8>& setup, int32_t interval)
{
    // Bit 7 of the endpoint address selects IN: 0x81 is IN endpoint 1 and 0x02 is OUT endpoint 2.
    const bool in = (endpointAddress & 0x80) != 0;
    // For IN, length is the buffer the answer may fill and out is not checked; for OUT it must
    // equal the payload size, so length 3 with 3 bytes passes and a negative length, cast to a
    // huge size_t, fails.
    if (!in && static_cast<size_t>(length) != out.size()) {
        fail("an OUT request carries exactly its length");
        return 0;
    }
    UsbipPdu pdu;
    pdu.command = kCmdSubmit;
    // Submits and unlinks draw from one counter, so no two requests of either kind share a seqnum.
    pdu.seqnum = nextSeqnum_++;
    pdu.devid = devid_;
    pdu.direction = in ? kDirIn : kDirOut;
    // ep keeps only the endpoint number; the IN bit travels in direction, so 0x81 becomes ep 1
    // with kDirIn.
    pdu.ep = endpointAddress & 0x0f;
    // For CMD_SUBMIT word20 holds the transfer flags; the IN direction flag is the only one set.
    pdu.word20 = in ? kUrbDirIn : 0;
    pdu.length = length;
    pdu.interval = interval;
    pdu.setup = setup;
    const auto header = encodePdu(pdu);
    // The header goes first, then the OUT payload if there is one; when either send fails nothing
    // is entered in waiting_, so any answer to that seqnum is later refused.
    if (!sendAll(socket_.get(), header.data(), header.size(), timeout_) ||
        (!out.empty() && !sendAll(socket_.get(), out.data(), out.size(), timeout_))) {
        fail("sending CMD_SUBMIT " + std::to_string(pdu.seqnum) + " failed");
        return 0;
    }
    // Entered only after a successful send; an empty cancels marks a submit, which only RET_SUBMIT
    // may answer.
    waiting_[pdu.seqnum] = Waiting{in, length, std::nullopt};
    return pdu.seqnum;
}

uint32_t UsbipKernelStream::unlink(uint32_t seqnum)
{
    UsbipPdu pdu;
    pdu.command = kCmdUnlink;
    pdu.seqnum = nextSeqnum_++;
    pdu.devid = devid_;
    // For CMD_UNLINK, word20 names the request to cancel; the unlink carries no direction or
    // length.
    pdu.word20 = seqnum;
    const auto header = encodePdu(pdu);
    if (!sendAll(socket_.get(), header.data(), header.size(), timeout_)) {
        fail("sending CMD_UNLINK " + std::to_string(pdu.seqnum) + " failed");
        return 0;
    }
    // The unlink waits under its own seqnum with cancels set, so only RET_UNLINK may answer it.
    waiting_[pdu.seqnum] = Waiting{false, 0, seqnum};
    return pdu.seqnum;
}

std::optional<UrbReply> UsbipKernelStream::readOne(std::chrono::milliseconds timeout)
{
    // The caller's timeout covers only the header; IN data after it is read with the stream's own
    // timeout_.
    auto header = readExactly(socket_.get(), kPduSize, timeout);
    if (!header) {
        fail("no answer within " + std::to_string(timeout.count()) + " ms, or the stream ended");
        return std::nullopt;
    }
    UrbReply reply;
    // decodePdu is empty only for a null pointer or fewer than 48 bytes, and kPduSize bytes were
    // asked for here.
    reply.pdu = *decodePdu(header->data(), header->size());
    const UsbipPdu& pdu = reply.pdu;
    auto it = waiting_.find(pdu.seqnum);
    if (pdu.command != kRetSubmit && pdu.command != kRetUnlink) {
        fail("unknown command " + std::to_string(pdu.command));
        return std::nullopt;
    }
    const bool isUnlinkAnswer = pdu.command == kRetUnlink;
    // A RET_SUBMIT must match a waiting submit and a RET_UNLINK a waiting unlink; an unknown or
    // already answered seqnum fails, and so does RET_UNLINK 5 when seqnum 5 was a submit.
    if (it == waiting_.end() || it->second.cancels.has_value() != isUnlinkAnswer) {
        fail("answer " + std::to_string(pdu.command) + " to seqnum " + std::to_string(pdu.seqnum) +
             ", which waits for no such answer");
        return std::nullopt;
    }
    // Copied out because erase invalidates the iterator and the entry.
    const Waiting waited = it->second;
    waiting_.erase(it);
    if (isUnlinkAnswer) {
        // The request is given back with its unlink; an answer to it after this one is a fault.
        waiting_.erase(*waited.cancels);
        // A RET_UNLINK carries no data, and the cancelled request's entry is gone whether or not
        // it had been answered already.
        return reply;
    }
    // Submits never ask for isochronous packets, so any packet count in the answer is refused.
    if (pdu.numberOfPackets != 0) {
        fail("isochronous packets in the answer to a non-isochronous request");
        return std::nullopt;
    }
    // The actual length must lie within 0 and the requested length: a request of 64 answered with
    // 65 fails. OUT answers are checked too, though no data follows them.
    if (pdu.length < 0 || pdu.length > waited.length) {
        fail("actual length " + std::to_string(pdu.length) + " of a request of " + std::to_string(waited.length));
        return std::nullopt;
    }
    // Only an IN answer with a positive actual length has payload after the header.
    if (waited.in && pdu.length > 0) {
        auto data = readExactly(socket_.get(), static_cast<size_t>(pdu.length), timeout_);
        if (!data) {
            fail("IN data of seqnum " + std::to_string(pdu.seqnum) + " did not come");
            return std::nullopt;
        }
        reply.data = std::move(*data);
    }
    return reply;
}

std::optional<UrbReply> UsbipKernelStream::reply(uint32_t seqnum)
{
    // Answers parked by earlier calls are searched first, so one that came in early is found
    // without reading.
    for (auto it = early_.begin(); it != early_.end(); ++it) {
        if (it->pdu.seqnum == seqnum) {
            UrbReply found = std::move(*it);
            early_.erase(it);
            return found;
        }
    }
    // A single deadline covers all reads below, not one per answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    // Each answer read is one step closer; a stream of unrelated ones still ends at the deadline.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail("no answer to seqnum " + std::to_string(seqnum));
            return std::nullopt;
        }
        // Any failure in readOne ends the wait and keeps the reason readOne stored.
        auto one = readOne(left);
        if (!one)
            return std::nullopt;
        if (one->pdu.seqnum == seqnum)
            return one;
        // Answers to other seqnums are parked in arrival order for their own reply call or for
        // nextReply.
        early_.push_back(std::move(*one));
    }
}

std::optional<UrbReply> UsbipKernelStream::nextReply(std::chrono::milliseconds timeout)
{
    // Parked answers come before the socket; the timeout applies only when none is parked.
    if (!early_.empty()) {
        UrbReply first = std::move(early_.front());
        early_.pop_front();
        return first;
    }
    return readOne(timeout);
}

std::optional<UrbReply> UsbipKernelStream::transfer(uint8_t endpointAddress, int32_t length,
                                                    const std::vector<uint8_t>& out,
                                                    const std::array<uint8_t, 8>& setup, int32_t interval)
{
    const uint32_t seqnum = submit(endpointAddress, length, out, setup, interval);
    // 0 means submit failed and has already stored the reason.
    if (seqnum == 0)
        return std::nullopt;
    return reply(seqnum);
}

std::optional<UrbReply> UsbipKernelStream::control(const std::array<uint8_t, 8>& setup,
                                                   const std::vector<uint8_t>& out)
{
    const bool in = (setup[0] & 0x80) != 0;
    // wLength is little-endian in setup bytes 6 and 7: bytes 0x12 0x00 give 18.
    const int32_t length = setup[6] | setup[7] << 8;
    if (!in && static_cast<size_t>(length) != out.size()) {
        fail("control OUT data must be wLength long");
        return std::nullopt;
    }
    // Control requests go to endpoint 0 with the direction taken from bit 7 of bmRequestType.
    return transfer(in ? 0x80 : 0x00, length, out, setup, 0);
}

std::optional<UrbReply> UsbipKernelStream::bulkIn(uint8_t endpoint, int32_t length)
{
    // Bulk and interrupt requests differ only in the interval, which is 0 for bulk.
    return transfer(static_cast<uint8_t>(endpoint | 0x80), length, {}, {}, 0);
}

std::optional<UrbReply> UsbipKernelStream::bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data)
{
    // The mask clears bit 7 and the upper bits, so an endpoint passed as 0x81 is sent as OUT
    // endpoint 1.
    return transfer(static_cast<uint8_t>(endpoint & 0x0f), static_cast<int32_t>(data.size()), data, {}, 0);
}

std::optional<UrbReply> UsbipKernelStream::interruptIn(uint8_t endpoint, int32_t length, int32_t interval)
{
    return transfer(static_cast<uint8_t>(endpoint | 0x80), length, {}, {}, interval);
}

std::optional<UrbReply> UsbipKernelStream::interruptOut(uint8_t endpoint, const std::vector<uint8_t>& data,
                                                        int32_t interval)
{
    return transfer(static_cast<uint8_t>(endpoint & 0x0f), static_cast<int32_t>(data.size()), data, {}, interval);
}

bool UsbipKernelStream::closedByPeer(std::chrono::milliseconds timeout)
{
    return peerClosed(socket_.get(), timeout);
}

} // namespace kernelside
