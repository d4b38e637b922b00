/*
 * Drives KernelStreamReader over a connected UNIX stream socket pair, with Pair owning both ends
 * and bytes/readOf building patterned payloads and capturing each read's return code. Each test
 * reads 48-byte headers with waitFirst set and the request data without it, in the order a
 * device's receive thread would. The tests compare both the bytes and the result. The first test
 * feeds the writer end from a separate task with several chunk sizes. The second writes everything
 * up front and closes the writer, so the reader meets end of stream either between requests or
 * inside one.
 */
#include "usbip/KernelStreamReader.h"

#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair {
    UniqueFd reader, writer;
    Pair()
    {
        int fds[2];
        // A stream socket keeps byte order but not write boundaries, so the chunked writes below
        // can reach the reader in arbitrary pieces.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        reader.reset(fds[0]);
        writer.reset(fds[1]);
    }
};

std::string bytes(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

std::string readOf(KernelStreamReader& r, size_t n, bool waitFirst, int* result)
{
    std::string out(n, '\0');
    *result = r.read(reinterpret_cast<uint8_t*>(&out[0]), n, waitFirst);
    return out;
}

}  // namespace

// The reads a device's receive thread makes: a header, then its OUT data,
// then the next header, whether the kernel wrote them in one piece, byte by
// byte or with more data than the read-ahead holds.
TEST(KernelStreamReader, RequestsComeOutWholeHoweverTheyWereWritten)
{
    struct Case {
        const char* name;
        size_t dataLength;
        size_t writeChunk;
    };
    const Case cases[] = {
        {"small OUT data, all written at once", 31, SIZE_MAX},
        {"small OUT data, a byte at a time", 31, 1},
        {"OUT data larger than the read-ahead", 70000, SIZE_MAX},
        {"OUT data larger than the read-ahead, in odd pieces", 70000, 1531},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const std::string first = bytes(48, 1), data = bytes(c.dataLength, 2), second = bytes(48, 3);
        const std::string all = first + data + second;
        // The writer runs on its own thread because 70000 bytes exceed what the socket holds
        // unread, so writing from the test thread would block before any read drained it.
        auto writer = std::async(std::launch::async, [&] {
            for (size_t at = 0; at < all.size();) {
                // SIZE_MAX makes the chunk the whole remainder, so everything goes in one write
                // call; 1 and 1531 split the stream across header and data boundaries.
                const size_t n = std::min(c.writeChunk, all.size() - at);
                const ssize_t w = ::write(p.writer.get(), all.data() + at, n);
                if (w <= 0)
                    return false;
                at += static_cast<size_t>(w);
            }
            return true;
        });
        KernelStreamReader reader(p.reader.get());
        // Starting from -99 means a read that leaves result untouched cannot pass as 0.
        int result = -99;
        EXPECT_EQ(readOf(reader, 48, true, &result), first);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(readOf(reader, data.size(), false, &result) == data);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(readOf(reader, 48, true, &result), second);
        EXPECT_EQ(result, 0);
        // Bounds the wait, so a stuck writer fails the test instead of hanging it.
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(writer.get());
    }
}

TEST(KernelStreamReader, AnEndBeforeOrInsideARequestIsToldApart)
{
    struct Case {
        const char* name;
        size_t written;
        int expected;
    };
    const Case cases[] = {
        {"closed between requests", 48, KernelStreamReader::kClosed},
        {"closed inside the next header", 60, KernelStreamReader::kTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const std::string all = bytes(c.written, 5);
        ASSERT_EQ(::write(p.writer.get(), all.data(), all.size()), static_cast<ssize_t>(all.size()));
        // Closing the writer makes the reader see end of stream once the bytes already written are
        // consumed.
        p.writer.reset();
        KernelStreamReader reader(p.reader.get());
        int result = -99;
        EXPECT_EQ(readOf(reader, 48, true, &result), all.substr(0, 48));
        EXPECT_EQ(result, 0);
        // With 48 bytes written nothing remains, which gives kClosed; with 60, only 12 of the next
        // 48 header bytes arrive before the end, which gives kTruncated.
        readOf(reader, 48, true, &result);
        EXPECT_EQ(result, c.expected);
    }
}
