#pragma once

#include "UsbipPdu.h"
#include "core/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kernelside {

struct UrbReply {
    UsbipPdu pdu;  // RET_SUBMIT or RET_UNLINK
    std::vector<uint8_t> data;  // the IN data of a RET_SUBMIT
};

// The kernel's end of one attached device: it sends CMD_SUBMIT and
// CMD_UNLINK the way vhci_hcd does (one seqnum counter for both, no
// isochronous packets) and checks every answer the way vhci_hcd would: an
// answer must name a request still waiting, and IN data may not exceed the
// request's buffer. A failed call leaves the reason in error().
// Used from one thread.
class UsbipKernelStream {
public:
    UsbipKernelStream(UniqueFd socket, uint32_t devid,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Sends a request for an endpoint address (bit 7 set for IN); its
    // seqnum, or 0 when the send failed.
    uint32_t submit(uint8_t endpointAddress, int32_t length, const std::vector<uint8_t>& out = {},
                    const std::array<uint8_t, 8>& setup = {}, int32_t interval = 0);
    // Asks to cancel a request; the unlink's own seqnum, or 0.
    uint32_t unlink(uint32_t seqnum);
    // The answer with this seqnum; answers to other requests that arrive
    // first are kept for their own call.
    std::optional<UrbReply> reply(uint32_t seqnum);
    // The next answer of any kind; none within the time gives nothing.
    std::optional<UrbReply> nextReply(std::chrono::milliseconds timeout);

    // One request and its answer. A control request's direction is the one
    // of its request type; its length is wLength.
    std::optional<UrbReply> control(const std::array<uint8_t, 8>& setup, const std::vector<uint8_t>& out = {});
    std::optional<UrbReply> bulkIn(uint8_t endpoint, int32_t length);
    std::optional<UrbReply> bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data);
    std::optional<UrbReply> interruptIn(uint8_t endpoint, int32_t length, int32_t interval);
    std::optional<UrbReply> interruptOut(uint8_t endpoint, const std::vector<uint8_t>& data, int32_t interval);

    // The other side ended the stream within the time.
    bool closedByPeer(std::chrono::milliseconds timeout);

    const std::string& error() const { return error_; }
    uint32_t devid() const { return devid_; }
    int fd() const { return socket_.get(); }

private:
    struct Waiting {
        bool in = false;
        int32_t length = 0;
        // For an unlink: the request it cancels.
        std::optional<uint32_t> cancels;
    };

    std::optional<UrbReply> readOne(std::chrono::milliseconds timeout);
    std::optional<UrbReply> transfer(uint8_t endpointAddress, int32_t length, const std::vector<uint8_t>& out,
                                     const std::array<uint8_t, 8>& setup, int32_t interval);
    bool fail(const std::string& why);

    UniqueFd socket_;
    const uint32_t devid_;
    const std::chrono::milliseconds timeout_;
    uint32_t nextSeqnum_ = 1;
    std::map<uint32_t, Waiting> waiting_;
    std::deque<UrbReply> early_;
    std::string error_;
};

} // namespace kernelside
