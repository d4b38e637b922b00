/*
 * Collects reply frames and reuses their vectors across rounds. `used_` counts the live frames,
 * and `next` hands back an earlier vector before it grows `frames_`. Each frame has `kHeaderAt`
 * bytes that these methods never write, then the message header, then data from `kDataAt`. `start`
 * returns a frame for the caller to append data to, and `frame` stamps the data length before
 * giving it out.
 */
#include "SimAnswerList.h"

#include "SimBytes.h"

#include <algorithm>

namespace simserver {

namespace {

constexpr size_t kHeaderAt = SimFrameCodec::kSizesLength;

}  // namespace

// A reused vector keeps its capacity and its old bytes until it is resized.
std::vector<uint8_t>& SimAnswerList::next()
{
    if (used_ == frames_.size())
        frames_.emplace_back();
    return frames_[used_++];
}

void SimAnswerList::add(const SimMessage& message)
{
    std::vector<uint8_t>& f = next();
    f.resize(kHeaderAt + message.encodedSize());
    message.encodeTo(f.data() + kHeaderAt);
}

std::vector<uint8_t>& SimAnswerList::start(const SimMessage& request, uint8_t type)
{
    std::vector<uint8_t>& f = next();
    f.resize(kDataAt);
    putHeader(f, request, type);
    return f;
}

// Swaps rather than copies, so the caller gets back the reused vector's old contents.
void SimAnswerList::take(std::vector<uint8_t>& frame)
{
    next().swap(frame);
}

void SimAnswerList::putHeader(std::vector<uint8_t>& frame, const SimMessage& request, uint8_t type)
{
    SimMessage header(type, request.address);
    header.requestHandle = request.requestHandle;
    header.encodeTo(frame.data() + kHeaderAt);
}

// The vector stays in `frames_` for the next `next`.
void SimAnswerList::dropLast()
{
    if (used_ > 0)
        --used_;
}

std::vector<uint8_t>& SimAnswerList::frame(size_t i)
{
    // An index at or past `used_` maps to `frames_.size()`, so `at` throws. The four bytes at 29
    // past the header start, after type, time-out, reserved, handle and address, get the data
    // length.
    std::vector<uint8_t>& f = frames_.at(i < used_ ? i : frames_.size());
    bytes::putU32(&f[kHeaderAt + 29], static_cast<uint32_t>(f.size() - kDataAt));
    return f;
}

SimMessage SimAnswerList::message(size_t i) const
{
    const std::vector<uint8_t>& f = frames_.at(i < used_ ? i : frames_.size());
    SimMessage m;
    m.type = f[kHeaderAt];
    m.timeoutMs = bytes::getU32(&f[kHeaderAt + 1]);
    std::copy(f.begin() + kHeaderAt + 5, f.begin() + kHeaderAt + 17, m.reserved.begin());
    m.requestHandle = bytes::getU64(&f[kHeaderAt + 17]);
    m.address = bytes::getU32(&f[kHeaderAt + 25]);
    m.data.assign(f.begin() + kDataAt, f.end());
    return m;
}

std::vector<SimMessage> SimAnswerList::messages() const
{
    std::vector<SimMessage> all;
    for (size_t i = 0; i < used_; ++i)
        all.push_back(message(i));
    return all;
}

}  // namespace simserver
