// The test kernel's own USB/IP and mass-storage codecs, and the checks its
// stream makes on what a client answers.
#include "BoundedIo.h"
#include "BulkOnlyHost.h"
#include "BulkOnlyWire.h"
#include "UsbipKernelStream.h"
#include "UsbipPdu.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <thread>

using namespace kernelside;
using namespace std::chrono_literals;

namespace {

// Splits a value into four bytes, most significant first, as the USB/IP header carries it: 0x200
// becomes {0, 0, 2, 0}.
std::vector<uint8_t> be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A RET_SUBMIT or RET_UNLINK as a client writes it.
std::vector<uint8_t> ret(uint32_t command, uint32_t seqnum, int32_t status, int32_t actual, int32_t packets = 0)
{
    // Eleven parts make the 48-byte header: ten 4-byte words and 8 zero setup bytes. Status takes
    // the sixth word, where a submit carries its flags (word20 below). The fourth word, packets,
    // is the count the stream must refuse. A negative status such as -104 is written as its
    // two's-complement bits.
    return join({be32(command), be32(seqnum), be32(4), be32(0), be32(0), be32(uint32_t(status)), be32(uint32_t(actual)),
                 be32(0), be32(uint32_t(packets)), be32(0), std::vector<uint8_t>(8, 0)});
}

// A connected pair of Unix stream sockets. The kernel end goes to the stream under test, and the
// test or a ScriptedDevice writes and reads the client end in place of a real client.
struct SocketPair {
    SocketPair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        kernel.reset(fds[0]);
        client.reset(fds[1]);
    }
    UniqueFd kernel;
    UniqueFd client;
};

} // namespace

TEST(KernelSideCodec, PduFieldsSitAtTheirOffsetsBigEndian)
{
    UsbipPdu pdu;
    pdu.command = kCmdSubmit;
    pdu.seqnum = 0x01020304;
    pdu.devid = 0x00010004;
    pdu.direction = kDirIn;
    pdu.ep = 2;
    pdu.word20 = kUrbDirIn;
    pdu.length = 512;
    pdu.interval = 8;
    pdu.setup = setupPacket(0x80, 6, 0x0100, 0, 18);
    const auto bytes = encodePdu(pdu);
    // Ten big-endian words then the raw setup bytes: kUrbDirIn is written as 0x200 in the sixth
    // word, and setupPacket's 16-bit fields come out low byte first, so 0x0100 gives {0, 1} and 18
    // gives {18, 0}.
    const std::vector<uint8_t> expected =
        join({be32(1), be32(0x01020304), be32(0x00010004), be32(1), be32(2), be32(0x200), be32(512), be32(0), be32(0),
              be32(8), {0x80, 6, 0, 1, 0, 0, 18, 0}});
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

    auto back = decodePdu(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seqnum, pdu.seqnum);
    EXPECT_EQ(back->length, 512);
    EXPECT_EQ(back->setup, pdu.setup);
    // One byte short of the 48-byte header is refused, not read as a partial PDU.
    EXPECT_FALSE(decodePdu(bytes.data(), 47));
}

TEST(KernelSideCodec, BulkOnlyWrappersAndCommands)
{
    // The 31 bytes are "USBC", the tag little-endian (44 33 22 11), 65536 little-endian (0 0 1 0),
    // flags 0 for OUT, LUN 0, command length 10. Then WRITE(10) with its LBA big-endian and 128
    // blocks, zero-padded to a 16-byte command field.
    auto cbw = encodeCbw(0x11223344, 65536, false, 0, write10Command(0x01020304, 128));
    ASSERT_TRUE(cbw);
    const std::vector<uint8_t> expected = {'U', 'S', 'B', 'C', 0x44, 0x33, 0x22, 0x11, 0, 0, 1, 0, 0x00, 0, 10,
                                           0x2a, 0, 1, 2, 3, 4, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(cbw->begin(), cbw->end()), expected);
    // Byte 12 is the direction flag, 0x80 when the data stage is IN.
    EXPECT_EQ((*encodeCbw(1, 8, true, 0, readCapacity10Command()))[12], 0x80);
    // An empty command and one of 17 bytes, longer than the 16-byte field, both give no wrapper.
    EXPECT_FALSE(encodeCbw(1, 0, false, 0, {}));
    EXPECT_FALSE(encodeCbw(1, 0, false, 0, std::vector<uint8_t>(17, 0)));

    // A status wrapper is exactly 13 bytes starting "USBS". In the passed case tag 7 and residue
    // bytes 0, 2, 0, 0 read little-endian as 0x200. The other cases change the signature or the
    // length by one byte each way.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"passed", {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 2, 0, 0, 0}, true},
        {"wrong signature", {'U', 'S', 'B', 'C', 7, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"short", {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 0, 0, 0}, false},
        {"long", {'U', 'S', 'B', 'S', 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        auto csw = decodeCsw(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(csw.has_value(), c.valid) << c.what;
        if (csw && c.valid) {
            EXPECT_EQ(csw->tag, 7u);
            EXPECT_EQ(csw->residue, 0x200u);
        }
    }
    // READ CAPACITY(10) data is 8 bytes, last LBA then block size, both big-endian; 4 bytes alone
    // are refused.
    auto capacity = decodeCapacity10(be32(0x7fff).data(), 4);
    EXPECT_FALSE(capacity);
    const auto answer = join({be32(0x7fff), be32(512)});
    capacity = decodeCapacity10(answer.data(), answer.size());
    ASSERT_TRUE(capacity);
    EXPECT_EQ(capacity->lastLba, 0x7fffu);
    EXPECT_EQ(capacity->blockSize, 512u);
}

// Answers a vhci_hcd would refuse make the stream fail instead of being taken.
TEST(KernelSideStream, AnswersAreCheckedAsTheKernelChecksThem)
{
    // Each case answers one 4-byte IN submit with seqnum 1; every case but the first breaks one
    // check the stream makes before it hands out a reply.
    struct Case {
        const char* what;
        std::vector<uint8_t> answer;
        bool taken;
    } cases[] = {
        {"IN data as long as asked", join({ret(kRetSubmit, 1, 0, 4), {1, 2, 3, 4}}), true},
        {"more IN data than asked", join({ret(kRetSubmit, 1, 0, 5), {1, 2, 3, 4, 5}}), false},
        {"negative length", ret(kRetSubmit, 1, 0, -1), false},
        {"unknown seqnum", join({ret(kRetSubmit, 9, 0, 4), {1, 2, 3, 4}}), false},
        {"unlink answer to a submit", ret(kRetUnlink, 1, -104, 0), false},
        {"isochronous packets", join({ret(kRetSubmit, 1, 0, 0, 1)}), false},
        {"IN data cut short", join({ret(kRetSubmit, 1, 0, 4), {1, 2}}), false},
    };
    for (const Case& c : cases) {
        // A fresh pair and stream for each case, so a stream failed by one case cannot affect the
        // next.
        SocketPair pair;
        UsbipKernelStream stream(std::move(pair.kernel), 4, 300ms);
        // The first request on a new stream takes seqnum 1; endpoint 0x81 is IN, asking 4 bytes.
        ASSERT_EQ(stream.submit(0x81, 4), 1u) << c.what;
        ASSERT_TRUE(sendAll(pair.client.get(), c.answer.data(), c.answer.size(), 1s));
        auto reply = stream.reply(1);
        EXPECT_EQ(reply.has_value(), c.taken) << c.what << ": " << stream.error();
        if (reply) {
            EXPECT_EQ(reply->data, std::vector<uint8_t>({1, 2, 3, 4}));
        }
    }
}

// Submits and unlinks draw from one counter (1, 2, 3 here), and an answer read while waiting for
// another seqnum is kept until its own reply call.
TEST(KernelSideStream, SeqnumsAreSharedAndEarlyAnswersWaitForTheirCall)
{
    SocketPair pair;
    UsbipKernelStream stream(std::move(pair.kernel), 4, 1s);
    EXPECT_EQ(stream.submit(0x81, 2), 1u);
    EXPECT_EQ(stream.submit(0x02, 3, {7, 8, 9}), 2u);
    EXPECT_EQ(stream.unlink(1), 3u);

    // Three 48-byte headers plus the 3 OUT bytes that follow the second, so the unlink's header
    // starts at 48 * 2 + 3.
    auto sent = readExactly(pair.client.get(), 48 * 3 + 3, 1s);
    ASSERT_TRUE(sent);
    auto unlink = decodePdu(sent->data() + 48 * 2 + 3, 48);
    ASSERT_TRUE(unlink);
    EXPECT_EQ(unlink->command, kCmdUnlink);
    // An unlink carries the seqnum it cancels in the word where a submit has its flags.
    EXPECT_EQ(unlink->word20, 1u);

    // The OUT answer, then the unlink's: the first request is given back with it.
    const auto answers = join({ret(kRetSubmit, 2, 0, 3), ret(kRetUnlink, 3, -104, 0)});
    ASSERT_TRUE(sendAll(pair.client.get(), answers.data(), answers.size(), 1s));
    // Asking for seqnum 3 reads past seqnum 2's answer, which must be held back for the reply(2)
    // call below.
    auto unlinked = stream.reply(3);
    ASSERT_TRUE(unlinked) << stream.error();
    // -104 is ECONNRESET on Linux, the status of a request given back by an unlink.
    EXPECT_EQ(unlinked->pdu.status(), -104);
    auto written = stream.reply(2);
    ASSERT_TRUE(written) << stream.error();
    // For an OUT answer the length word carries how many bytes the device took, 3 here.
    EXPECT_EQ(written->pdu.length, 3);

    // A late answer to the unlinked request is a fault.
    const auto late = join({ret(kRetSubmit, 1, 0, 2), {1, 2}});
    ASSERT_TRUE(sendAll(pair.client.get(), late.data(), late.size(), 1s));
    // Seqnum 1 was settled by the unlink, so its late answer is refused, not delivered as a reply.
    EXPECT_FALSE(stream.nextReply(300ms));
}

namespace {

// The client's side of a stream for the host tests: each request gets the
// answer `respond` gives (status and IN data), until the stream ends.
class ScriptedDevice {
public:
    using Respond = std::function<std::pair<int32_t, std::vector<uint8_t>>(const UsbipPdu&, const std::vector<uint8_t>&)>;

    // The thread starts at once and runs until the socket closes or fails, so the device answers
    // from the moment it is built.
    ScriptedDevice(UniqueFd fd, Respond respond) : fd_(std::move(fd)), respond_(std::move(respond))
    {
        thread_ = std::thread([this] { run(); });
    }
    // shutdown wakes a read blocked in run, so the join does not wait out the 2 s read timeout.
    ~ScriptedDevice()
    {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    void run()
    {
        // Each round waits at most 2 s; the destructor's shutdown ends it at once.
        for (int round = 0; round < 10000; ++round) {
            auto header = readExactly(fd_.get(), 48, 2s);
            if (!header)
                return;
            // Reads one request: the header, then for an OUT request with data, exactly its
            // announced length. Both must arrive within 2 s each or the device stops.
            UsbipPdu request = *decodePdu(header->data(), header->size());
            std::vector<uint8_t> out;
            if (request.direction == kDirOut && request.length > 0) {
                auto data = readExactly(fd_.get(), static_cast<size_t>(request.length), 2s);
                if (!data)
                    return;
                out = std::move(*data);
            }
            auto [status, in] = respond_(request, out);
            // An IN answer's length is the data respond gave; an OUT request is reported as taking
            // all it sent.
            const int32_t actual = request.direction == kDirIn ? static_cast<int32_t>(in.size()) : request.length;
            // A failed status reports zero length and, below, sends no IN data.
            auto answer = ret(kRetSubmit, request.seqnum, status, status == 0 ? actual : 0);
            if (status == 0 && request.direction == kDirIn)
                answer.insert(answer.end(), in.begin(), in.end());
            if (!sendAll(fd_.get(), answer.data(), answer.size(), 2s))
                return;
        }
    }

    UniqueFd fd_;
    Respond respond_;
    std::thread thread_;
};

// The 13-byte status wrapper: "USBS", then tag and residue little-endian, then the status byte.
std::vector<uint8_t> cswBytes(uint32_t tag, uint32_t residue, uint8_t status)
{
    std::vector<uint8_t> csw = {'U', 'S', 'B', 'S'};
    for (uint32_t v : {tag, residue})
        for (int i = 0; i < 4; ++i)
            csw.push_back(static_cast<uint8_t>(v >> (8 * i)));
    csw.push_back(status);
    return csw;
}

} // namespace

// A device that stalls the data phase of an unknown command: the host
// clears the halt and still reads the failed status; the next command works.
TEST(KernelSideHost, StalledDataPhaseIsClearedAndTheStatusRead)
{
    SocketPair pair;
    std::vector<std::string> seen;
    std::mutex seenMutex;
    uint32_t lastTag = 0;
    uint8_t lastOpcode = 0;
    // The lambda runs on the device's thread while the test thread waits in the host, so every
    // shared variable here is touched under seenMutex.
    ScriptedDevice device(std::move(pair.client), [&](const UsbipPdu& r, const std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> lock(seenMutex);
        // Any endpoint-0 request is taken as the halt clear; setup[4] is the low byte of wIndex,
        // the endpoint, so 0x81 is logged as 129.
        if (r.ep == 0) {
            seen.push_back("clear " + std::to_string(r.setup[4]));
            return std::make_pair(0, std::vector<uint8_t>());
        }
        // A 31-byte OUT transfer is a command wrapper: the tag is bytes 4 to 7 little-endian and
        // byte 15 is the command's opcode.
        if (r.direction == kDirOut && out.size() == kCbwSize) {
            lastTag = out[4] | out[5] << 8 | out[6] << 16 | uint32_t(out[7]) << 24;
            lastOpcode = out[15];
            seen.push_back("cbw " + std::to_string(lastOpcode));
            return std::make_pair(0, std::vector<uint8_t>());
        }
        // A 13-byte read is the status: READ CAPACITY (0x25) passes with no residue, anything else
        // fails with status 1 and residue 8, all 8 bytes of the refused data stage.
        if (r.length == static_cast<int32_t>(kCswSize))
            return std::make_pair(0, cswBytes(lastTag, lastOpcode == 0x25 ? 0 : 8, lastOpcode == 0x25 ? 0 : 1));
        if (lastOpcode == 0x25)
            return std::make_pair(0, join({be32(2047), be32(512)}));
        // Any other data stage stalls with -32 (EPIPE on Linux), the status the host must clear.
        seen.push_back("stall");
        return std::make_pair(-32, std::vector<uint8_t>());
    });
    UsbipKernelStream stream(std::move(pair.kernel), 4, 2s);
    BulkOnlyHost host(stream, 0x81, 0x02);

    // 0xff is an opcode the device refuses, with 8 IN bytes announced.
    auto refused = host.command({0xff, 0, 0, 0, 0, 0}, true, 8);
    ASSERT_TRUE(refused) << host.error();
    EXPECT_EQ(refused->status, 1);
    EXPECT_EQ(refused->residue, 8u);
    auto capacity = host.readCapacity();
    ASSERT_TRUE(capacity) << host.error();
    EXPECT_EQ(capacity->lastLba, 2047u);
    std::lock_guard<std::mutex> lock(seenMutex);
    // Only commands, stalls and clears are logged. The stall is followed by exactly one clear of
    // endpoint 0x81 before the status read, and the next command needs no further clear.
    EXPECT_EQ(seen, std::vector<std::string>({"cbw 255", "stall", "clear 129", "cbw 37"}));
}
