// The simulated server's emulated devices, request message in, answers out.
// Requests are written here byte by byte from the wire layout.
#include <gtest/gtest.h>

#include "ByteFields.h"
#include "SimLoopbackDevice.h"
#include "SimMessageTypes.h"
#include "SimStorageDevice.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace simserver;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a request of the given type with the caller's handle and body; every request in this file
// passes the same second constructor argument, and answers are checked to repeat the request's
// address.
SimMessage request(uint8_t type, uint64_t handle, Bytes data)
{
    SimMessage m(type, 0x00010007);
    m.requestHandle = handle;
    m.data = std::move(data);
    return m;
}

SimMessage control(uint64_t handle, Bytes setup, Bytes out = {})
{
    // A control body is eight zero bytes, then the eight-byte setup packet, then any OUT data; the
    // answer's first eight bytes are compared with the setup alone, not with these leading zeros.
    Bytes d(8, 0);
    d.insert(d.end(), setup.begin(), setup.end());
    d.insert(d.end(), out.begin(), out.end());
    return request(msg::kControlTransfer, handle, d);
}

SimMessage bulk(uint64_t handle, uint8_t endpoint, uint32_t length, Bytes out = {})
{
    // The bulk header is 13 bytes: the endpoint in byte 0, a flags byte at 4 (zero here), a type
    // code at 5 and the requested length at 9, with OUT data after it.
    Bytes d(13, 0);
    d[0] = endpoint;
    // Type code 3 is sent for the interrupt endpoints 0x02 and 0x82 too, so the device must take
    // it for both kinds.
    put32(d, 5, 3);
    put32(d, 9, length);
    d.insert(d.end(), out.begin(), out.end());
    return request(msg::kBulkIntTransfer, handle, d);
}

SimMessage bulkOut(uint64_t handle, uint8_t endpoint, const Bytes& out)
{
    // Keeps the length field equal to the data size; the mismatching OUT request below is built
    // with bulk directly.
    return bulk(handle, endpoint, static_cast<uint32_t>(out.size()), out);
}

// Result and IN data of a bulk answer.
struct BulkAnswer {
    int32_t result = 0;
    Bytes data;
};

// Splits an acknowledgement into its signed 32-bit result and the bytes after it; a body shorter
// than four bytes yields result 0 and no data, so the callers' checks fail instead of reading past
// the end.
BulkAnswer bulkAnswer(const SimMessage& answer)
{
    EXPECT_EQ(answer.type, msg::kBulkIntTransferAck);
    BulkAnswer a;
    if (answer.data.size() < 4)
        return a;
    a.result = static_cast<int32_t>(get32(answer.data, 0));
    a.data.assign(answer.data.begin() + 4, answer.data.end());
    return a;
}

// One request that must complete at once.
BulkAnswer transferNow(SimUsbDevice& device, const SimMessage& m)
{
    // Only for requests the device must answer at once: exactly one answer with the same handle
    // and address is expected, and a held request shows up here as an empty vector.
    std::vector<SimMessage> answers = device.handle(m);
    EXPECT_EQ(answers.size(), 1u);
    if (answers.empty())
        return {};
    EXPECT_EQ(answers[0].requestHandle, m.requestHandle);
    EXPECT_EQ(answers[0].address, m.address);
    BulkAnswer a = bulkAnswer(answers[0]);
    // IN data as long as the result; an OUT answer carries none.
    const bool in = m.data.size() >= 13 && (m.data[0] & 0x80) != 0;
    EXPECT_EQ(a.data.size(), in && a.result > 0 ? static_cast<size_t>(a.result) : 0u);
    return a;
}

// Byte i is seed + 13*i + i/256, cut to 8 bits; 13*i alone repeats every 256 bytes, and the i/256
// term makes offset 256 differ from offset 0 by one (seed + 3328 + 1 wraps to seed + 1), so data
// landing a multiple of 256 bytes off is caught.
Bytes counting(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return b;
}

// Walks a configuration descriptor; every descriptor's length must add up.
struct ConfigSummary {
    bool wellFormed = false;
    unsigned interfaces = 0;
    unsigned endpoints = 0;
    unsigned declaredEndpoints = 0;
    std::vector<std::vector<uint8_t>> endpointDescriptors;
};

// Checks the configuration header (length 9, type 2, total length equal to the buffer size), then
// steps through the descriptors by each one's first byte, counting interfaces and endpoints; any
// broken length returns with wellFormed still false.
ConfigSummary walk(const Bytes& c)
{
    ConfigSummary s;
    if (c.size() < 9 || c[0] != 9 || c[1] != 2 || get16(c, 2) != c.size())
        return s;
    size_t at = 9;
    while (at < c.size()) {
        // A length below 2 would stop the walk advancing or overlap the type byte, and one running
        // past the end would read out of range, so both end the walk.
        if (c[at] < 2 || at + c[at] > c.size())
            return s;
        // Type 4 is an interface descriptor: byte 3 is its alternate setting and byte 4 its
        // endpoint count, summed over every setting so it can be compared with the endpoint
        // descriptors actually found.
        if (c[at + 1] == 4) {
            if (c[at] != 9)
                return s;
            if (c[at + 3] == 0)  // alternate settings are not further interfaces
                ++s.interfaces;
            s.declaredEndpoints += c[at + 4];
        } else if (c[at + 1] == 5) {
            if (c[at] != 7)
                return s;
            ++s.endpoints;
            s.endpointDescriptors.emplace_back(c.begin() + static_cast<long>(at),
                                               c.begin() + static_cast<long>(at + 7));
        }
        at += c[at];
    }
    // The walk must end exactly at the buffer's end and the setting-0 interfaces must match
    // bNumInterfaces in byte 4; for the loopback that is one interface whose two settings declare
    // 4 and 6 endpoints, ten in all.
    s.wellFormed = at == c.size() && s.interfaces == c[4];
    return s;
}

}  // namespace

TEST(SimServerUsbDeviceTest, DescriptorsAreWellFormed)
{
    SimLoopbackDevice loopback("QZCL00000007");
    SimStorageDevice storage("QZCL00000008", 1 << 20);
    struct Endpoint {
        uint8_t address;
        uint8_t attributes;
        uint16_t maxPacket;
    };
    struct Case {
        const char* name;
        SimUsbDevice& device;
        uint16_t vendor, product;
        // Storage's class 8, subclass 6 and protocol 0x50 are the USB mass-storage class with the
        // SCSI command set over bulk-only transport.
        uint8_t cls, subclass, protocol;
        // Listed in descriptor order across all settings; attributes 1, 2 and 3 are isochronous,
        // bulk and interrupt.
        std::vector<Endpoint> endpoints;
    } cases[] = {
        {"loopback", loopback, 0x1209, 0x0001, 0xff, 0, 0,
         {{0x01, 2, 512}, {0x81, 2, 512}, {0x02, 3, 64}, {0x82, 3, 64},
          // alternate setting 1: the same and isochronous OUT and IN
          {0x01, 2, 512}, {0x81, 2, 512}, {0x02, 3, 64}, {0x82, 3, 64}, {0x03, 1, 1024}, {0x83, 1, 1024}}},
        {"storage", storage, 0x1209, 0x0002, 8, 6, 0x50, {{0x81, 2, 512}, {0x02, 2, 512}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes d = c.device.deviceDescriptor();
        // Standard device descriptor: bcdUSB at 2, idVendor at 8, idProduct at 10 and
        // bNumConfigurations at 17, which must be 1.
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(d[0], 18);
        EXPECT_EQ(d[1], 1);
        EXPECT_EQ(get16(d, 2), 0x0200);
        EXPECT_EQ(d[7], 64) << "bMaxPacketSize0";
        EXPECT_EQ(get16(d, 8), c.vendor);
        EXPECT_EQ(get16(d, 10), c.product);
        EXPECT_EQ(d[17], 1);
        EXPECT_EQ(c.device.speedCode(), 2) << "high speed";

        // The qualifier is the 10-byte type-6 descriptor; its byte 7 gives the endpoint-0 packet
        // size for the other speed.
        const Bytes q = c.device.deviceQualifier();
        ASSERT_EQ(q.size(), 10u);
        EXPECT_EQ(q[0], 10);
        EXPECT_EQ(q[1], 6);
        EXPECT_EQ(q[7], 64);

        const Bytes cfg = c.device.configurationDescriptor();
        ConfigSummary s = walk(cfg);
        ASSERT_TRUE(s.wellFormed);
        EXPECT_EQ(s.interfaces, 1u);
        EXPECT_EQ(s.endpoints, s.declaredEndpoints);
        EXPECT_EQ(cfg[5], 1) << "bConfigurationValue";
        // Offsets 9+5 to 9+7 assume the first interface descriptor directly follows the 9-byte
        // configuration header and read its class, subclass and protocol.
        EXPECT_EQ(cfg[9 + 5], c.cls);
        EXPECT_EQ(cfg[9 + 6], c.subclass);
        EXPECT_EQ(cfg[9 + 7], c.protocol);
        ASSERT_EQ(s.endpointDescriptors.size(), c.endpoints.size());
        for (size_t i = 0; i < c.endpoints.size(); ++i) {
            EXPECT_EQ(s.endpointDescriptors[i][2], c.endpoints[i].address);
            EXPECT_EQ(s.endpointDescriptors[i][3], c.endpoints[i].attributes);
            EXPECT_EQ(get16(s.endpointDescriptors[i], 4), c.endpoints[i].maxPacket);
        }

        // Each string index the device descriptor names exists; the serial
        // has at least 12 characters.
        for (uint8_t index : {d[14], d[15], d[16]}) {
            // Bytes 14, 15 and 16 of the device descriptor are the manufacturer, product and
            // serial string indexes.
            auto text = c.device.stringDescriptor(index);
            ASSERT_TRUE(text) << "string " << int(index);
            // A string descriptor's byte 0 must equal its whole size and byte 1 is type 3.
            EXPECT_EQ((*text)[0], text->size());
            EXPECT_EQ((*text)[1], 3);
        }
        // The text after the two-byte header is UTF-16LE, so a 12-character serial is 26 bytes and
        // gives (26 - 2) / 2 = 12.
        EXPECT_GE((c.device.stringDescriptor(d[16])->size() - 2) / 2, 12u);
    }
}

TEST(SimServerUsbDeviceTest, StandardControlRequests)
{
    SimLoopbackDevice device("QZCL00000007");
    const Bytes descriptor = device.deviceDescriptor();
    const Bytes configuration = device.configurationDescriptor();
    // Index 3 is fetched here so the "serial" row has its expected bytes.
    const Bytes serial = *device.stringDescriptor(3);
    // Control answers report a stalled request with status -32.
    const int32_t stall = -32;
    // Rows run in order on one device: a halt set by one is seen by the next.
    struct Case {
        const char* name;
        Bytes setup;
        Bytes out;
        int32_t status;
        Bytes in;
    } cases[] = {
        {"device descriptor", {0x80, 6, 0, 1, 0, 0, 64, 0}, {}, 0, descriptor},
        {"device descriptor cut to wLength", {0x80, 6, 0, 1, 0, 0, 8, 0}, {}, 0, Bytes(descriptor.begin(), descriptor.begin() + 8)},
        {"configuration header", {0x80, 6, 0, 2, 0, 0, 9, 0}, {}, 0, Bytes(configuration.begin(), configuration.begin() + 9)},
        {"whole configuration", {0x80, 6, 0, 2, 0, 0, 0xff, 0}, {}, 0, configuration},
        {"second configuration", {0x80, 6, 1, 2, 0, 0, 0xff, 0}, {}, stall, {}},
        {"languages", {0x80, 6, 0, 3, 0, 0, 0xff, 0}, {}, 0, {4, 3, 0x09, 0x04}},
        {"serial", {0x80, 6, 3, 3, 0x09, 0x04, 0xff, 0}, {}, 0, serial},
        {"missing string", {0x80, 6, 9, 3, 0x09, 0x04, 0xff, 0}, {}, stall, {}},
        {"device qualifier", {0x80, 6, 0, 6, 0, 0, 10, 0}, {}, 0, device.deviceQualifier()},
        {"other speed configuration", {0x80, 6, 0, 7, 0, 0, 9, 0}, {}, stall, {}},
        {"set configuration 1", {0x00, 9, 1, 0, 0, 0, 0, 0}, {}, 0, {}},
        {"set configuration 2", {0x00, 9, 2, 0, 0, 0, 0, 0}, {}, stall, {}},
        {"get configuration", {0x80, 8, 0, 0, 0, 0, 1, 0}, {}, 0, {1}},
        {"set interface 0", {0x01, 11, 0, 0, 0, 0, 0, 0}, {}, 0, {}},
        {"set interface alternate 2", {0x01, 11, 2, 0, 0, 0, 0, 0}, {}, stall, {}},
        {"set interface alternate 1", {0x01, 11, 1, 0, 0, 0, 0, 0}, {}, 0, {}},
        {"get interface", {0x81, 10, 0, 0, 0, 0, 1, 0}, {}, 0, {1}},
        {"set interface 0 again", {0x01, 11, 0, 0, 0, 0, 0, 0}, {}, 0, {}},
        {"device status", {0x80, 0, 0, 0, 0, 0, 2, 0}, {}, 0, {0, 0}},
        {"halt 0x81", {0x02, 3, 0, 0, 0x81, 0, 0, 0}, {}, 0, {}},
        {"endpoint status halted", {0x82, 0, 0, 0, 0x81, 0, 2, 0}, {}, 0, {1, 0}},
        {"clear halt", {0x02, 1, 0, 0, 0x81, 0, 0, 0}, {}, 0, {}},
        {"endpoint status clear", {0x82, 0, 0, 0, 0x81, 0, 2, 0}, {}, 0, {0, 0}},
        {"status of a missing endpoint", {0x82, 0, 0, 0, 0x85, 0, 2, 0}, {}, stall, {}},
        {"remote wake-up", {0x00, 3, 1, 0, 0, 0, 0, 0}, {}, stall, {}},
        {"vendor request", {0x40, 1, 0, 0, 0, 0, 2, 0}, {7, 7}, stall, {}},
        {"unknown standard request", {0x80, 0x33, 0, 0, 0, 0, 4, 0}, {}, stall, {}},
        {"OUT data shorter than wLength", {0x00, 9, 1, 0, 0, 0, 4, 0}, {1}, -22, {}},
    };
    // Setup bytes are bmRequestType, bRequest, wValue low and high, wIndex low and high, wLength
    // low and high; for request 6 the wValue high byte is the descriptor type, so {0x80, 6, 0, 1,
    // 0, 0, 8, 0} asks for 8 bytes of the device descriptor and gets its first 8. Handles run from
    // 101 upward, one per row.
    uint64_t handle = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimMessage m = control(++handle, c.setup, c.out);
        std::vector<SimMessage> answers = device.handle(m);
        ASSERT_EQ(answers.size(), 1u);
        const SimMessage& a = answers[0];
        EXPECT_EQ(a.type, msg::kControlTransferAck);
        EXPECT_EQ(a.requestHandle, handle);
        EXPECT_EQ(a.address, m.address);
        // A control answer is the echoed setup (8 bytes), a signed status (4), a length (4) and
        // then any IN data, so 16 bytes is its minimum.
        ASSERT_GE(a.data.size(), 16u);
        EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 8), c.setup) << "setup echoed";
        EXPECT_EQ(static_cast<int32_t>(get32(a.data, 8)), c.status);
        // The reported length is 0 on any failure, else the IN data size when bit 0x80 of
        // bmRequestType is set, else the OUT bytes taken; the short-OUT row thus expects -22 with
        // length 0.
        const uint32_t expectedLength = c.status != 0 ? 0 : (c.setup[0] & 0x80) ? c.in.size() : c.out.size();
        EXPECT_EQ(get32(a.data, 12), expectedLength);
        EXPECT_EQ(Bytes(a.data.begin() + 16, a.data.end()), c.in);
    }
}

TEST(SimServerUsbDeviceTest, LoopbackGivesBackWhatItIsSent)
{
    SimLoopbackDevice device("QZCL00000007");
    {
        SCOPED_TRACE("one MiB in uneven pieces comes back in order");
        const Bytes data = counting(1 << 20, 5);
        size_t at = 0;
        uint64_t handle = 1;
        // Pieces 1, 511, 512 and 65536 sum to 66560; std::min cuts the last 1 MiB piece to the
        // remaining 982016 bytes, so exactly 1 MiB goes out.
        for (size_t piece : {size_t(1), size_t(511), size_t(512), size_t(65536), size_t(1 << 20)}) {
            size_t n = std::min(piece, data.size() - at);
            BulkAnswer a = transferNow(device, bulkOut(++handle, 0x01, Bytes(data.begin() + at, data.begin() + at + n)));
            EXPECT_EQ(a.result, static_cast<int32_t>(n));
            at += n;
        }
        ASSERT_EQ(at, data.size());
        Bytes back;
        // Each read asks for 120 KiB, about nine reads for 1 MiB when each is filled; the cap of
        // 100 stops a device that returns too little from looping forever.
        for (int reads = 0; back.size() < data.size() && reads < 100; ++reads) {
            BulkAnswer a = transferNow(device, bulk(++handle, 0x81, 120 * 1024));
            ASSERT_GT(a.result, 0);
            back.insert(back.end(), a.data.begin(), a.data.end());
        }
        EXPECT_EQ(back, data);
        EXPECT_EQ(device.queuedBulkBytes(), 0u);
    }
    {
        SCOPED_TRACE("a write that waits for room keeps its data once the request's buffer is reused");
        // Writing exactly kBulkCapacity bytes fills the queue, so the next three-byte write cannot
        // be taken and gets no answer yet.
        const Bytes full = counting(SimLoopbackDevice::kBulkCapacity, 3);
        EXPECT_EQ(transferNow(device, bulkOut(40, 0x01, full)).result, static_cast<int32_t>(full.size()));
        SimMessage waiting = bulkOut(41, 0x01, {7, 8, 9});
        EXPECT_TRUE(device.handle(waiting).empty());
        // Zeroing the held request's body checks that the device kept its own copy: the read at
        // handle 43 must still see 7, 8, 9.
        std::fill(waiting.data.begin(), waiting.data.end(), 0);
        std::vector<SimMessage> answers = device.handle(bulk(42, 0x81, static_cast<uint32_t>(full.size())));
        // One handle call answers the draining read first, then the held write it made room for.
        ASSERT_EQ(answers.size(), 2u) << "the read makes room for the write";
        EXPECT_EQ(answers[0].requestHandle, 42u);
        EXPECT_EQ(bulkAnswer(answers[0]).data, full);
        EXPECT_EQ(answers[1].requestHandle, 41u);
        EXPECT_EQ(bulkAnswer(answers[1]).result, 3);
        EXPECT_EQ(transferNow(device, bulk(43, 0x81, 512)).data, (Bytes{7, 8, 9}));
    }
    {
        SCOPED_TRACE("a read with nothing queued waits for the next write");
        EXPECT_TRUE(device.handle(bulk(50, 0x81, 512)).empty());
        EXPECT_EQ(device.heldRequests(), 1u);
        // The write's own acknowledgement comes before that of the read it satisfies.
        std::vector<SimMessage> answers = device.handle(bulkOut(51, 0x01, {1, 2, 3}));
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].requestHandle, 51u);
        EXPECT_EQ(answers[1].requestHandle, 50u);
        EXPECT_EQ(bulkAnswer(answers[1]).data, (Bytes{1, 2, 3}));
    }
    {
        SCOPED_TRACE("interrupt messages come back one by one");
        // Endpoint 0x02 is interrupt; each read on 0x82 returns one written message, so the 1-byte
        // message is not joined to the 64-byte one.
        EXPECT_EQ(transferNow(device, bulkOut(60, 0x02, counting(64, 1))).result, 64);
        EXPECT_EQ(transferNow(device, bulkOut(61, 0x02, {9})).result, 1);
        EXPECT_EQ(transferNow(device, bulk(62, 0x82, 64)).data, counting(64, 1));
        EXPECT_EQ(transferNow(device, bulk(63, 0x82, 64)).data, Bytes{9});
    }
    {
        SCOPED_TRACE("cancelling an endpoint ends what it held");
        // Both reads find nothing queued and are held.
        EXPECT_TRUE(device.handle(bulk(70, 0x82, 64)).empty());
        EXPECT_TRUE(device.handle(bulk(71, 0x81, 64)).empty());
        Bytes cancel(4, 0);
        // A cancel body is the endpoint as a 32-bit value; only the request held on that endpoint
        // is answered, with result -104.
        put32(cancel, 0, 0x82);
        std::vector<SimMessage> answers = device.handle(request(msg::kCancelEndpoint, 0, cancel));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].requestHandle, 70u);
        EXPECT_EQ(bulkAnswer(answers[0]).result, -104);
        EXPECT_EQ(device.heldRequests(), 1u) << "the other endpoint's read still waits";
        // After reset no request is held, the one on 0x81 included.
        device.reset();
        EXPECT_EQ(device.heldRequests(), 0u);
    }
    {
        SCOPED_TRACE("a short read not accepted short holds what was queued behind it until a cancel");
        SimMessage strict = bulk(76, 0x81, 512);
        // Byte 4 is the flags byte; value 2 marks this read as one that must not complete short.
        strict.data[4] = 2;
        EXPECT_TRUE(device.handle(strict).empty());
        EXPECT_TRUE(device.handle(bulk(78, 0x81, 512)).empty());
        // The 4-byte write fails the strict read with -121, since 4 is less than 512; read 78,
        // queued behind it, stays held even as later data arrives.
        std::vector<SimMessage> failed = device.handle(bulkOut(75, 0x01, {1, 2, 3, 4}));
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_EQ(bulkAnswer(failed[0]).result, 4);
        EXPECT_EQ(failed[1].requestHandle, 76u);
        EXPECT_EQ(bulkAnswer(failed[1]).result, -121);
        EXPECT_EQ(transferNow(device, bulkOut(77, 0x01, {5})).result, 1);
        EXPECT_EQ(device.heldRequests(), 1u) << "queued behind the failed one";
        // A read sent after the failure is served at once, ahead of the still-held 78.
        BulkAnswer later = transferNow(device, bulk(79, 0x81, 512));
        EXPECT_EQ(later.data, Bytes{5}) << "sent after the failure was known";
        Bytes cancel(4, 0);
        put32(cancel, 0, 0x81);
        // Cancelling 0x81 answers only 78, the strict read having been answered already.
        std::vector<SimMessage> answers = device.handle(request(msg::kCancelEndpoint, 0, cancel));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].requestHandle, 78u);
        EXPECT_EQ(bulkAnswer(answers[0]).result, -104);
        EXPECT_EQ(transferNow(device, bulkOut(80, 0x01, {5})).result, 1);
        // Resending the strict request meets the single queued byte and fails at once instead of
        // waiting.
        BulkAnswer next = transferNow(device, strict);
        EXPECT_EQ(next.result, -121) << "one byte of 512";
        // With nothing held on 0x81, a second cancel produces no answer.
        EXPECT_EQ(device.handle(request(msg::kCancelEndpoint, 0, cancel)).size(), 0u);
        EXPECT_EQ(device.queuedBulkBytes(), 0u);
    }
    {
        SCOPED_TRACE("a halted endpoint stalls until its halt is cleared");
        // {0x02, 3, 0, 0, 0x01, ...} is SET_FEATURE ENDPOINT_HALT on endpoint 0x01; only the count
        // of its answers is checked.
        ASSERT_EQ(device.handle(control(80, {0x02, 3, 0, 0, 0x01, 0, 0, 0})).size(), 1u);
        EXPECT_EQ(transferNow(device, bulkOut(81, 0x01, {1})).result, -32);
        Bytes endpoint(4, 0);
        put32(endpoint, 0, 0x01);
        // Clearing through a kClearHalt message rather than a control request is answered with
        // kClearHaltAck and status 0, and lets writes through again.
        std::vector<SimMessage> answers = device.handle(request(msg::kClearHalt, 82, endpoint));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].type, msg::kClearHaltAck);
        EXPECT_EQ(get32(answers[0].data, 0), 0u);
        EXPECT_EQ(transferNow(device, bulkOut(83, 0x01, {1})).result, 1);
    }
    {
        SCOPED_TRACE("malformed requests");
        // A two-byte body is shorter than the 13-byte bulk header.
        EXPECT_EQ(transferNow(device, request(msg::kBulkIntTransfer, 90, {1, 2})).result, -22);
        EXPECT_EQ(transferNow(device, bulk(91, 0x05, 4)).result, -22) << "no such endpoint";
        SimMessage lying = bulk(92, 0x01, 100, {1, 2});
        EXPECT_EQ(transferNow(device, lying).result, -22) << "OUT length unlike its data";
        // A 17-byte iso body of zeros names endpoint 0 with no packets; it is refused with -32 in
        // the answer's first field, not the -22 of the bulk refusals above.
        std::vector<SimMessage> iso = device.handle(request(msg::kIsoTransfer, 93, Bytes(17, 0)));
        ASSERT_EQ(iso.size(), 1u);
        EXPECT_EQ(iso[0].type, msg::kIsoTransferAck);
        EXPECT_EQ(static_cast<int32_t>(get32(iso[0].data, 0)), -32);
    }
}

namespace {

// An isochronous request: endpoint, flags, length, start frame, count, the
// packets' lengths, then the OUT data.
SimMessage isoRequest(uint8_t type, uint64_t handle, uint8_t endpoint, const std::vector<uint32_t>& lengths,
                      const Bytes& out = {})
{
    // The header is 17 bytes and each packet gets a 12-byte slot whose first four bytes hold its
    // length; the other eight, zero here, are where the answer puts the actual length and status.
    Bytes d(17 + 12 * lengths.size(), 0);
    d[0] = endpoint;
    uint32_t total = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        put32(d, 17 + 12 * i, lengths[i]);
        total += lengths[i];
    }
    // The length field at 5 is the packet total for IN and OUT alike; bytes 9 to 12 stay zero and
    // the count goes at 13.
    put32(d, 5, total);
    put32(d, 13, static_cast<uint32_t>(lengths.size()));
    d.insert(d.end(), out.begin(), out.end());
    return request(type, handle, d);
}

struct IsoAnswer {
    int32_t first = 0;  // P of the compact form, the result of the other
    // The answer's second 32-bit field; one per packet with a failing status in the reads below.
    uint32_t errors = 0;
    std::vector<uint32_t> actual;
    std::vector<int32_t> status;
    Bytes data;
};

// Reads the answer as first field, error count, a third 32-bit field left unread, one 12-byte slot
// per packet (length, actual, status), then the data; too short an answer gives empty vectors so
// the comparisons fail.
IsoAnswer isoAnswer(const SimMessage& a, size_t packets)
{
    IsoAnswer r;
    if (a.data.size() < 12 + 12 * packets)
        return r;
    r.first = static_cast<int32_t>(get32(a.data, 0));
    r.errors = get32(a.data, 4);
    for (size_t i = 0; i < packets; ++i) {
        r.actual.push_back(get32(a.data, 12 + 12 * i + 4));
        r.status.push_back(static_cast<int32_t>(get32(a.data, 12 + 12 * i + 8)));
    }
    r.data.assign(a.data.begin() + static_cast<long>(12 + 12 * packets), a.data.end());
    return r;
}

}  // namespace

// Packets written to isochronous OUT come back one by one on isochronous IN,
// in the setting that has them; both answer forms.
TEST(SimServerUsbDeviceTest, LoopbackLoopsIsochronousPacketsInItsSecondSetting)
{
    struct Form {
        const char* name;
        uint8_t request;
        uint8_t answer;
    } forms[] = {{"compact", msg::kIsoTransferCompact, msg::kIsoTransferCompactAck},
                 {"older", msg::kIsoTransfer, msg::kIsoTransferAck}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        // A fresh device per form, so the second form finds no packets left by the first.
        SimLoopbackDevice device("QZCL00000007");
        const bool compact = f.request == msg::kIsoTransferCompact;
        const Bytes p0 = counting(100, 1), p1 = counting(1024, 2), p2 = counting(3, 3);
        Bytes out = p0;
        out.insert(out.end(), p1.begin(), p1.end());
        out.insert(out.end(), p2.begin(), p2.end());

        // Setting 0 has no isochronous endpoint.
        std::vector<SimMessage> a = device.handle(isoRequest(f.request, 1, 0x03, {100, 1024, 3}, out));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 3).status, (std::vector<int32_t>{-32, -32, -32}));

        // SET_INTERFACE to alternate 1 makes endpoints 0x03 and 0x83 exist.
        ASSERT_EQ(device.handle(control(2, {0x01, 11, 1, 0, 0, 0, 0, 0})).size(), 1u);
        a = device.handle(isoRequest(f.request, 3, 0x03, {100, 1024, 3}, out));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type, f.answer);
        EXPECT_EQ(a[0].requestHandle, 3u);
        IsoAnswer written = isoAnswer(a[0], 3);
        EXPECT_EQ(written.first, 0) << "no data comes back for OUT";
        EXPECT_EQ(written.actual, (std::vector<uint32_t>{100, 1024, 3}));
        EXPECT_EQ(written.status, (std::vector<int32_t>{0, 0, 0}));
        EXPECT_TRUE(written.data.empty());

        // Reads of 1024, 50 (shorter than the packet) and 1024 (nothing left).
        a = device.handle(isoRequest(f.request, 4, 0x83, {1024, 50, 1024, 1024}));
        ASSERT_EQ(a.size(), 1u);
        IsoAnswer read = isoAnswer(a[0], 4);
        // Each read slot takes at most one queued packet: 100 bytes fit in 1024, the 1024-byte
        // packet is cut to 50 with status -75 and its other 974 bytes are not carried into the
        // next slot, which gets the 3-byte packet, and the last slot finds none.
        EXPECT_EQ(read.actual, (std::vector<uint32_t>{100, 50, 3, 0}));
        EXPECT_EQ(read.status, (std::vector<int32_t>{0, -75, 0, 0}));
        EXPECT_EQ(read.errors, 1u);
        Bytes expected;
        if (compact) {
            // In the compact form the first field is the data length, 100 + 50 + 3 = 153, and the
            // packets lie back to back.
            EXPECT_EQ(read.first, 153);
            expected = p0;
            expected.insert(expected.end(), p1.begin(), p1.begin() + 50);
            expected.insert(expected.end(), p2.begin(), p2.end());
        } else {
            // Each packet at the start of its slot.
            EXPECT_EQ(read.first, 0);
            // Slots start at 0, 1024, 1074 and 2098, so the buffer is 3122 bytes, zero wherever a
            // packet is shorter than its slot.
            expected.assign(1024 + 50 + 1024 + 1024, 0);
            std::copy(p0.begin(), p0.end(), expected.begin());
            std::copy(p1.begin(), p1.begin() + 50, expected.begin() + 1024);
            std::copy(p2.begin(), p2.end(), expected.begin() + 1074);
        }
        EXPECT_EQ(read.data, expected);

        SCOPED_TRACE("OUT data shorter than its packets");
        // 99 bytes of data against a 100-byte packet stalls that packet.
        a = device.handle(isoRequest(f.request, 5, 0x03, {100}, counting(99, 1)));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 1).status, (std::vector<int32_t>{-32}));

        // With a packet looped, reads beyond the passthrough's limits stall
        // instead of building answers of their claimed size.
        a = device.handle(isoRequest(f.request, 6, 0x03, {8}, counting(8, 4)));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 1).status, (std::vector<int32_t>{0}));
        // Both 0xffffffff lengths stall, and the answer is only the 12 header bytes and two
        // 12-byte slots, with no data area.
        a = device.handle(isoRequest(f.request, 7, 0x83, {0xffffffffu, 0xffffffffu}));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 2).status, (std::vector<int32_t>{-32, -32}));
        EXPECT_EQ(a[0].data.size(), 12u + 24u);
        // 129 packets, one more than the codec accepts, stall every packet.
        a = device.handle(isoRequest(f.request, 8, 0x83, std::vector<uint32_t>(129, 8)));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 129).status, std::vector<int32_t>(129, -32));
        // The packet is still there for a read within them.
        a = device.handle(isoRequest(f.request, 9, 0x83, {8}));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(isoAnswer(a[0], 1).actual, (std::vector<uint32_t>{8}));
    }
}
