// Frames from an untrusted byte stream: decoding must never crash, over-read
// or return a message that differs from what its frame carried.
#include "link/FrameCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

using namespace framecodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Reused across inputs, as the receive side reuses its buffer.
    static GrowBuffer decompression;
    static GrowBuffer frameBuffer;

    size_t offset = 0;
    for (int frames = 0; frames < 64 && offset < size; ++frames) {
        DecodedFrame frame = decodeFrame(data + offset, size - offset, decompression);
        if (frame.error != FrameError::None) {
            if (frame.message)
                std::abort();
            break;
        }
        const MessageHeader& m = *frame.message;
        if (m.size() != MessageHeader::kSize + m.dataLength() || m.size() > kMaxMessageSize)
            std::abort();
        if (frame.consumed < kHeaderSize || frame.consumed > size - offset)
            std::abort();
        // A raw frame's message is the start of its payload.
        if (frame.sizes.compressedSize == 0 &&
            std::memcmp(m.bytes(), data + offset + kHeaderSize, m.size()) != 0)
            std::abort();

        // What decodes must encode and decode to the same bytes again.
        for (int32_t limit : {0, -1}) {
            EncodedFrame encoded = encodeFrame(m, limit, frameBuffer);
            if (encoded.error != FrameError::None)
                std::abort();
            GrowBuffer scratch;
            DecodedFrame again = decodeFrame(frameBuffer.data(), encoded.length, scratch);
            if (again.error != FrameError::None || again.consumed != encoded.length ||
                again.message->size() != m.size() ||
                std::memcmp(again.message->bytes(), m.bytes(), m.size()) != 0)
                std::abort();
        }
        offset += frame.consumed;
    }
    return 0;
}
