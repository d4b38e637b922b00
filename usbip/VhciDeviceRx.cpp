// The device's receive path: the kernel's commands off its stream, turned
// into server requests, and the requests kept until their answer.
#include "usbip/VhciDevice.h"

#include "link/GrowBuffer.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "usbip/KernelStreamReader.h"
#include "usbip/RequestTranslation.h"

#include <wx/log.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace {

wxString errText(int err)
{
    return wxString(std::strerror(err), wxConvLibc);
}

ClientDriver::ServerRoute routeOf(const VhciDevice::Target& target)
{
    return {target.connectionId, target.binding ? target.binding->connection.get() : nullptr};
}

}  // namespace

void VhciDevice::receiveLoop()
{
    // Named for per-thread figures (top -H, /proc/PID/task/*/comm).
    pthread_setname_np(pthread_self(), "qzcl-usbip-rx");
    KernelStreamReader reader(fd_.get());
    // One block for the OUT data of every URB of this device, reused.
    GrowBuffer outData;
    for (;;) {
        uint8_t raw[kUsbipHeaderSize];
        if (int err = reader.read(raw, sizeof raw, true)) {
            if (err > 0)
                wxLogError("Receive usbip header failed, error %lu (%s)", static_cast<unsigned long>(err),
                           errText(err));
            else if (err == KernelStreamReader::kTruncated)
                wxLogError("Received partial usbip header, error %lu (%s)", 0ul, errText(0));
            break;
        }
        std::optional<UsbipHeader> header = parseUsbipHeader(raw, sizeof raw);
        if (!header)
            break;
        if (header->command == USBIP_CMD_SUBMIT) {
            SubmitBody body = submitBody(*header);
            if (body.error != SubmitBodyError::None) {
                wxLogError("Refused usbip submit %u: its lengths do not hold together",
                           static_cast<unsigned>(header->seqnum));
                break;
            }
            if (body.outLength != 0) {
                if (!outData.reserve(body.outLength)) {
                    wxLogError("No memory for %lu bytes of usbip out data", static_cast<unsigned long>(body.outLength));
                    break;
                }
                if (int err = reader.read(outData.data(), body.outLength, false)) {
                    const bool iso = body.packetCount != 0;
                    if (err > 0)
                        wxLogError(iso ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                                       : "Receive submit usbip out data failed, error %lu (%s)",
                                   static_cast<unsigned long>(err), errText(err));
                    else
                        wxLogError(iso ? "Received partial usbip (iso out) data, error %lu (%s)"
                                       : "Received partial usbip out data, error %lu (%s)",
                                   0ul, errText(0));
                    break;
                }
            }
            std::vector<UsbipIsoDescriptor> iso;
            if (body.packetCount != 0) {
                std::vector<uint8_t> descriptors(body.descriptorBytes());
                if (int err = reader.read(descriptors.data(), descriptors.size(), false)) {
                    if (err > 0)
                        wxLogError("Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                                   static_cast<unsigned long>(err), errText(err));
                    else
                        wxLogError("Received partial usbip (iso packet setup) data, error %lu (%s)", 0ul, errText(0));
                    break;
                }
                auto parsed = parseIsoDescriptors(descriptors.data(), descriptors.size(), body.packetCount);
                if (!parsed)
                    break;
                iso = std::move(*parsed);
            }
            if (!submit(*header, outData.data(), body.outLength, iso))
                break;
        } else if (header->command == USBIP_CMD_UNLINK) {
            unlink(*header);
        } else {
            wxLogError("Unknown usbip header.base.command %u ", static_cast<unsigned>(header->command));
        }
    }
    // No answer can reach this device any more; its requests are forgotten
    // and the socket closes once the last holder lets go.
    shutdownStream();
    host_.streamEnded(*this);
    dropPending();
    done_ = true;
}

const std::optional<VhciDevice::Target>& VhciDevice::targetOf(uint8_t slot)
{
    // Read before the tables: a change after it is seen by the next request.
    const uint64_t generation = host_.tablesGeneration();
    if (targetGeneration_ == generation && targetSlot_ == slot)
        return target_;
    targetSlot_ = slot;
    targetGeneration_ = generation;
    target_ = host_.lookUpTarget(key_, slot);
    return target_;
}

bool VhciDevice::submit(const UsbipHeader& header, const uint8_t* outData, size_t outLength,
                        const std::vector<UsbipIsoDescriptor>& isoDescriptors)
{
    const std::optional<Target>& found = targetOf(header.slot());
    std::optional<DeviceTarget> target;
    std::optional<uint8_t> typeCode;
    if (found) {
        target = DeviceTarget{found->connectionId, found->address};
        if (found->binding && needsEndpointType(header)) {
            std::lock_guard<std::mutex> record(found->binding->recordMutex);
            typeCode = found->binding->record.endpointTypeCode(header.endpointAddress());
        }
    }
    SubmitTranslation t = translateCmdSubmit(header, outData, outLength, isoDescriptors, target, typeCode);
    switch (t.action) {
    case SubmitAction::AnswerLocally: {
        const SendStop stop = writeWhole(t.localAnswer.data(), t.localAnswer.size());
        if (stop.err != 0) {
            if (stop.partial)
                wxLogError("Sending entire manual ret_submit for SET_ADDRESS, error %lu (%s)",
                           static_cast<unsigned long>(stop.err), errText(stop.err));
            else
                wxLogError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)",
                           static_cast<unsigned long>(stop.err), errText(stop.err));
            return false;
        }
        return true;
    }
    case SubmitAction::Drop:
        wxLogInfo("Unknown endpoint type for device %u, ep %u", static_cast<unsigned>(header.devid),
                  static_cast<unsigned>(header.ep));
        return true;
    case SubmitAction::Reject:
        return false;
    case SubmitAction::Forward:
        break;
    }
    const ClientDriver::ServerRoute route = routeOf(*found);
    t.pending.socket = fd_.get();
    // Only bulk and interrupt transfers are sent again after a cancel: the
    // sent message itself is kept, not a copy.
    MessagePtr kept;
    if (t.message->type() == MSG_BULK_INT_TRANSFER)
        kept = shareMessage(*t.message);
    bool gaveUp = false;
    {
        // Recorded before the message leaves, so the answer always finds it.
        std::lock_guard<std::mutex> lock(pendingMutex_);
        Pending& p = pending_[header.seqnum];
        p = Pending{};
        p.request = std::move(t.pending);
        p.connectionId = target->connectionId;
        p.order = nextOrder_++;
        const EndpointRequeue::Endpoint endpoint = endpointOf(p);
        if (!requeue_.holding(endpoint)) {
            p.message = std::move(kept);
        } else if (requeue_.hold(endpoint, {p.order, header.seqnum})) {
            // Its turn comes when the endpoint's cancel is over.
            p.message = std::move(t.message);
            p.waiting = true;
            gaveUp = requeue_.giveUpWaiting(endpoint, EndpointRequeue::Clock::now());
        } else {
            // Neither sent out of order nor left unanswered.
            wxLogError("Too many requests waiting on endpoint %u of device %u",
                       static_cast<unsigned>(endpoint.endpoint), static_cast<unsigned>(header.devid));
            const bool iso = !p.request.isoDescriptors.empty();
            MessagePtr refusal = allocMessage(iso ? MSG_ISO_TRANSFER_ACK : MSG_BULK_INT_TRANSFER_ACK, iso ? 0 : 4);
            if (refusal) {
                refusal->setRequestHandle(header.seqnum);
                refusal->setAddress(target->address);
                if (!iso)
                    le::put32(refusal->bytes() + 33, static_cast<uint32_t>(-ENOMEM));
                host_.answerLater(std::move(refusal), target->connectionId);
            }
            return true;
        }
    }
    if (t.message)
        host_.toServer(std::move(t.message), route);
    else if (gaveUp)
        sendQueued(endpointOf(header.ep, header.direction));
    return true;
}

void VhciDevice::unlink(const UsbipHeader& header)
{
    // Once taken, the request's answer finds nothing to write, so the kernel
    // gets exactly one answer: the RET_UNLINK below.
    const uint32_t seqnum = header.unlinkSeqnum();
    std::optional<Pending> pending;
    EndpointRequeue::Endpoint endpoint;
    bool atServer = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        auto it = pending_.find(seqnum);
        // Already answered, or never forwarded: the kernel has its answer.
        if (it == pending_.end())
            return;
        pending = std::move(it->second);
        pending_.erase(it);
        endpoint = endpointOf(*pending);
        // One queued here, or ended by an earlier cancel, needs no cancel.
        atServer = !pending->waiting && !requeue_.awaited(endpoint, seqnum);
        requeue_.forget(endpoint, seqnum);
        if (atServer) {
            // The server ends every transfer queued on the endpoint.
            std::vector<EndpointRequeue::Request> others;
            for (const auto& entry : pending_) {
                const Pending& other = entry.second;
                if (!other.waiting && endpointOf(other).endpoint == endpoint.endpoint)
                    others.push_back({other.order, entry.first});
            }
            requeue_.cancelled(endpoint, others, EndpointRequeue::Clock::now());
        }
    }
    const std::optional<Target>& found = targetOf(header.slot());
    std::optional<DeviceTarget> target;
    if (found)
        target = DeviceTarget{found->connectionId, found->address};
    UnlinkTranslation t = translateCmdUnlink(header, pending->request, target);
    // The server stops the endpoint first; the connection's lock is taken
    // with none of the device's held.
    if (t.cancel && target && atServer)
        host_.toServer(std::move(t.cancel), routeOf(*found));
    const SendStop stop = writeWhole(t.retUnlink.data(), t.retUnlink.size());
    if (stop.partial)
        wxLogError("Partial manual RET_UNLINK sent to vhci_hcd, error %lu (%s)",
                   static_cast<unsigned long>(stop.err), errText(stop.err));
    else if (stop.err != 0 && stop.err != EBADF)
        wxLogError("Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)",
                   static_cast<unsigned long>(stop.err), errText(stop.err));
    // The last awaited request may have been this one.
    sendQueued(endpoint);
}
