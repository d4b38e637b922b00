// The device's answer path: server answers, unlink answers and local answers
// written whole to the kernel, and the requests a cancel ended sent again.
#include "usbip/VhciDevice.h"

#include "link/MessageTypes.h"
#include "usbip/AnswerTranslation.h"

#include <wx/log.h>

#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

wxString errText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

}  // namespace

VhciDevice::SendStop VhciDevice::sendAllParts(int fd, iovec* parts, size_t count)
{
    SendStop stop;
    const size_t total = count;
    while (count > 0) {
        if (parts->iov_len == 0) {
            ++parts;
            --count;
            continue;
        }
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        ssize_t sent = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            stop.err = sent < 0 ? errno : EPIPE;
            stop.part = total - count;
            return stop;
        }
        for (size_t left = static_cast<size_t>(sent); left > 0;) {
            const size_t step = std::min(left, parts->iov_len);
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + step;
            parts->iov_len -= step;
            left -= step;
            if (parts->iov_len == 0) {
                ++parts;
                --count;
                stop.partial = false;
            } else {
                stop.partial = true;
            }
        }
    }
    return stop;
}

VhciDevice::SendStop VhciDevice::writeWhole(const uint8_t* bytes, size_t n)
{
    std::lock_guard<std::mutex> send(sendMutex_);
    iovec part{const_cast<uint8_t*>(bytes), n};
    return sendAllParts(fd_.get(), &part, 1);
}

void VhciDevice::answer(MessageHeader& message, uint16_t connectionId)
{
    std::optional<EndpointRequeue::Endpoint> turn;
    answerKernel(message, connectionId, turn);
    // An answer that ended a cancel's wait lets the endpoint's queue go.
    if (turn)
        sendQueued(*turn);
}

void VhciDevice::answerKernel(MessageHeader& answerMessage, uint16_t connectionId,
                              std::optional<EndpointRequeue::Endpoint>& turn)
{
    MessageHeader* message = &answerMessage;
    const uint32_t seqnum = static_cast<uint32_t>(message->requestHandle());
    // The take and the write are one step under the send lock: once an
    // unlink has taken the request, its answer finds nothing to write.
    std::lock_guard<std::mutex> send(sendMutex_);
    std::optional<Pending> pending;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        auto it = pending_.find(seqnum);
        // A server answers only requests that went to it.
        if (it == pending_.end() || it->second.connectionId != connectionId || it->second.waiting)
            return;
        const EndpointRequeue::Endpoint endpoint = endpointOf(it->second);
        if (requeue_.awaited(endpoint, seqnum)) {
            turn = endpoint;
            if (requeueAnswered(it->second, seqnum, *message))
                return;
        }
        pending = std::move(it->second);
        pending_.erase(it);
    }
    AnswerTranslation answer = translateAnswer(pending->request, *message);
    if (answer.action == AnswerAction::UnexpectedType) {
        wxLogError("Unexpected msg->type %u response to usbip request", static_cast<unsigned>(message->type()));
        return;
    }
    if (answer.newConfiguration) {
        // Set before the kernel learns of it, so its next request finds the
        // endpoints of the new configuration.
        std::shared_ptr<Binding> binding =
            host_.bindingOf(ClientDriver::deviceKey(connectionId, pending->request.address));
        if (binding) {
            std::lock_guard<std::mutex> record(binding->recordMutex);
            binding->record.setCurrentConfiguration(*answer.newConfiguration);
        }
    }
    // Header, IN data straight from the answer and ISO descriptors leave in
    // one call; the parts list is reused under the send lock.
    auto header = answer.ret.headerBytes();
    std::vector<iovec>& parts = sendParts_;
    parts.clear();
    parts.push_back({header.data(), header.size()});
    for (const DataSpan& span : answer.ret.data)
        parts.push_back({message->bytes() + span.offset, span.length});
    if (!answer.ret.isoDescriptors.empty())
        parts.push_back({answer.ret.isoDescriptors.data(), answer.ret.isoDescriptors.size()});
    const SendStop stop = sendAllParts(fd_.get(), parts.data(), parts.size());
    if (stop.err != 0) {
        const char* format =
            retSendFailureFormat(message->type(), retPieceAt(answer.ret, stop.part), stop.partial, stop.err);
        if (format != nullptr)
            wxLogError(format, static_cast<unsigned long>(stop.err), errText(stop.err));
    }
}

bool VhciDevice::requeueAnswered(Pending& pending, uint32_t seqnum, const MessageHeader& answer)
{
    const bool again = pending.message != nullptr && cancelledWithoutData(answer);
    requeue_.answered(endpointOf(pending), seqnum, again);
    pending.waiting = again;
    return again;
}

void VhciDevice::sendQueued(const EndpointRequeue::Endpoint& endpoint)
{
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (!requeue_.claimTurn(endpoint))
            return;
    }
    // One request a pass; the turn ends when the queue is empty or a new
    // cancel is awaited, and the queue is bounded.
    for (;;) {
        MessagePtr message;
        std::optional<ClientDriver::ServerRoute> route;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            std::optional<uint32_t> next = requeue_.nextToSend(endpoint);
            if (!next)
                return;
            auto it = pending_.find(*next);
            if (it == pending_.end())
                continue;
            Pending& p = it->second;
            p.waiting = false;
            route = ClientDriver::ServerRoute{p.connectionId, nullptr};
            // A bulk or interrupt request is kept for a later cancel.
            if (p.message && p.message->type() == MSG_BULK_INT_TRANSFER)
                message = shareMessage(*p.message);
            if (!message)
                message = std::move(p.message);
        }
        if (message)
            host_.toServer(std::move(message), *route);
    }
}
