#pragma once

#include "SimFrameCodec.h"
#include "SimMessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simserver {

// The answers to one request, in order, each held as the frame it is sent
// in: room for the frame sizes, the message header, then the data. A device
// writes an answer's data straight into its frame, and the frames keep their
// room from use to use, so steady traffic copies each answer's data once and
// allocates nothing. Pure container: no socket, thread or lock.
class SimAnswerList {
public:
    // Where a message's data starts in its frame.
    static constexpr size_t kDataAt = SimFrameCodec::kSizesLength + SimMessage::kHeaderSize;

    // A whole message, copied in.
    void add(const SimMessage& message);
    // Starts an answer of the type carrying the request's handle and
    // address; its data is appended to the returned frame, which is valid
    // until the next add, start or clear.
    std::vector<uint8_t>& start(const SimMessage& request, uint8_t type);
    // Adds a frame built elsewhere in the same layout; `frame` gets the
    // room of a spare one in exchange.
    void take(std::vector<uint8_t>& frame);
    // Writes the header of an answer of the type to the request into a
    // frame of at least kDataAt bytes.
    static void putHeader(std::vector<uint8_t>& frame, const SimMessage& request, uint8_t type);
    // Takes back the answer last started or added.
    void dropLast();
    void clear() { used_ = 0; }

    size_t size() const { return used_; }
    bool empty() const { return used_ == 0; }
    // Frame i with its header's data length set; its sizes are the
    // framing's to fill.
    std::vector<uint8_t>& frame(size_t i);
    // Answer i as a message, for tests and observers.
    SimMessage message(size_t i) const;
    std::vector<SimMessage> messages() const;

private:
    std::vector<uint8_t>& next();

    std::vector<std::vector<uint8_t>> frames_;
    size_t used_ = 0;
};

}  // namespace simserver
