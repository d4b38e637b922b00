// The passthrough device's codec: transfer requests checked against their
// message, usbfs descriptor reads split, isochronous answers in both forms.
#include <gtest/gtest.h>

#include "ByteFields.h"
#include "SimBytes.h"
#include "SimMessageTypes.h"
#include "SimUsbfsCodec.h"

#include <string>
#include <vector>

using namespace simserver;
using Bytes = std::vector<uint8_t>;

namespace {

// An isochronous request body: endpoint, flags, length, start frame, count,
// the packets' lengths, then the OUT data.
SimMessage isoRequest(uint8_t type, uint32_t endpoint, const std::vector<uint32_t>& lengths, Bytes out = {},
                      uint32_t count = UINT32_MAX)
{
    // Every request has address 7 and handle 42, which the answers below must copy.
    SimMessage m(type, 7);
    m.requestHandle = 42;
    m.data.assign(17 + 12 * lengths.size(), 0);
    uint32_t total = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        put32(m.data, 17 + 12 * i, lengths[i]);
        total += lengths[i];
    }
    // The endpoint goes in as a full 32-bit value at 0; byte 4 is the flags byte.
    put32(m.data, 0, endpoint);
    m.data[4] = 4;   // as soon as possible
    // The length field is the packet total for IN but the OUT data size for OUT, so an OUT request
    // agrees with its packets only when the data matches them; isoOutWrongLength overwrites it
    // afterwards.
    put32(m.data, 5, endpoint & 0x80 ? total : static_cast<uint32_t>(out.size()));
    // The count defaults to the number of slots; an explicit count lets a case disagree with the
    // slots written.
    put32(m.data, 13, count == UINT32_MAX ? static_cast<uint32_t>(lengths.size()) : count);
    m.data.insert(m.data.end(), out.begin(), out.end());
    return m;
}

// The length is signed so a negative request can be built; its two's-complement bits go into the
// 32-bit field.
SimMessage bulkRequest(uint32_t endpoint, uint32_t type, int32_t length, Bytes out = {})
{
    SimMessage m(msg::kBulkIntTransfer, 7);
    m.data.assign(13, 0);
    put32(m.data, 0, endpoint);
    put32(m.data, 5, type);
    put32(m.data, 9, static_cast<uint32_t>(length));
    m.data.insert(m.data.end(), out.begin(), out.end());
    return m;
}

}  // namespace

TEST(SimUsbfsCodec, ParsesWellFormedRequests)
{
    SimUsbfsCodec::Request r;
    std::string why;
    const SimMessage iso = isoRequest(msg::kIsoTransferCompact, 0x03, {4, 4}, Bytes(8, 9));
    // outAt is where the OUT data starts: 17 header bytes plus two 12-byte slots, 41.
    ASSERT_TRUE(SimUsbfsCodec::parseRequest(iso, r, why)) << why;
    EXPECT_EQ(r.kind, SimUsbfsCodec::Kind::Iso);
    EXPECT_FALSE(r.in());
    EXPECT_TRUE(r.isoAsap);
    EXPECT_EQ(r.packetLengths, (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(Bytes(iso.data.begin() + static_cast<long>(r.outAt), iso.data.end()), Bytes(8, 9));

    ASSERT_TRUE(SimUsbfsCodec::parseRequest(bulkRequest(0x81, 3, 512), r, why)) << why;
    EXPECT_EQ(r.kind, SimUsbfsCodec::Kind::Bulk);
    EXPECT_TRUE(r.in());
    EXPECT_EQ(r.length, 512u);

    SimMessage control(msg::kControlTransfer, 7);
    // Eight bytes, then setup 0x40 (vendor, OUT) with wLength 3, then three OUT bytes, so outAt is
    // 16.
    control.data = {0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x5b, 0, 0, 0, 0, 3, 0, 1, 2, 3};
    ASSERT_TRUE(SimUsbfsCodec::parseRequest(control, r, why)) << why;
    EXPECT_EQ(r.kind, SimUsbfsCodec::Kind::Control);
    EXPECT_EQ(Bytes(control.data.begin() + static_cast<long>(r.outAt), control.data.end()), (Bytes{1, 2, 3}));
}

TEST(SimUsbfsCodec, RefusesRequestsThatDoNotFitTheirMessage)
{
    SimMessage shortControl(msg::kControlTransfer, 7);
    // 15 bytes is one short of the eight leading bytes plus the eight-byte setup.
    shortControl.data.assign(15, 0);
    SimMessage controlInWithData(msg::kControlTransfer, 7);
    // 0x80 marks IN, so the byte after the setup is data an IN request cannot carry.
    controlInWithData.data = {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 6, 0, 1, 0, 0, 18, 0, 1};
    SimMessage shortCancel(msg::kCancelEndpoint, 7);
    shortCancel.data.assign(3, 0);
    SimMessage ping(msg::kPing, 7);
    SimMessage isoOutWrongLength = isoRequest(msg::kIsoTransfer, 0x03, {8}, Bytes(8));
    // The length field says 9 while the packet and the data are 8 bytes.
    put32(isoOutWrongLength.data, 5, 9);
    const struct {
        const char* name;
        SimMessage message;
    } cases[] = {
        {"control shorter than its fixed part", shortControl},
        {"control IN carrying data", controlInWithData},
        {"bulk OUT whose data is not its length", bulkRequest(0x01, 3, 8, Bytes(7))},
        {"bulk to endpoint 0", bulkRequest(0x00, 3, 0)},
        {"bulk with a type code that is not bulk or interrupt", bulkRequest(0x81, 0, 64)},
        {"bulk asking for a negative length", bulkRequest(0x81, 3, -1)},
        {"bulk asking for more than usbfs lends", bulkRequest(0x81, 3, 64 << 20)},
        {"iso whose count runs past the message", isoRequest(msg::kIsoTransfer, 0x83, {8}, {}, 2)},
        {"iso with no packet", isoRequest(msg::kIsoTransfer, 0x83, {}, {}, 0)},
        {"iso with more packets than usbfs takes", isoRequest(msg::kIsoTransfer, 0x83, std::vector<uint32_t>(129, 8))},
        {"iso OUT whose data is not its length", isoOutWrongLength},
        {"cancel without an endpoint", shortCancel},
        {"a message that is no transfer", ping},
    };
    // Each case is parsed into a fresh Request and must be refused; 64 << 20 asks for 64 MiB.
    for (const auto& c : cases) {
        SimUsbfsCodec::Request r;
        std::string why;
        EXPECT_FALSE(SimUsbfsCodec::parseRequest(c.message, r, why)) << c.name;
    }
}

TEST(SimUsbfsCodec, SplitsTheDescriptorsUsbfsGives)
{
    // Byte 17 declares two configurations, which the split must return.
    Bytes device(18, 0);
    device[0] = 18;
    device[1] = 1;
    device[17] = 2;
    // Each configuration's total length in bytes 2 and 3 (25 and 18) marks where the next one
    // begins in the raw stream.
    const Bytes first{9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0, 7, 5, 0x81, 2, 0, 2, 0};
    const Bytes second{9, 2, 18, 0, 1, 2, 0, 0x80, 50, 9, 4, 3, 0, 0, 0xff, 0, 0, 0};
    Bytes raw = device;
    raw.insert(raw.end(), first.begin(), first.end());
    raw.insert(raw.end(), second.begin(), second.end());

    Bytes gotDevice;
    std::vector<Bytes> configurations;
    std::string why;
    ASSERT_TRUE(SimUsbfsCodec::splitDescriptors(raw, gotDevice, configurations, why)) << why;
    EXPECT_EQ(gotDevice, device);
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[0], first);
    EXPECT_EQ(configurations[1], second);
    // The second configuration's only interface descriptor has 3 in its byte 2.
    EXPECT_EQ(SimUsbfsCodec::interfaceNumbers(configurations[1]), Bytes{3});

    // One byte missing from the last configuration fails the split.
    Bytes truncated(raw.begin(), raw.end() - 1);
    EXPECT_FALSE(SimUsbfsCodec::splitDescriptors(truncated, gotDevice, configurations, why));
    Bytes zeroTotal = raw;
    // A zero total length in the first configuration (offset 18 + 2) fails the split.
    zeroTotal[18 + 2] = 0;
    EXPECT_FALSE(SimUsbfsCodec::splitDescriptors(zeroTotal, gotDevice, configurations, why));
    // A device descriptor one byte short fails too.
    EXPECT_FALSE(SimUsbfsCodec::splitDescriptors(Bytes(device.begin(), device.end() - 1), gotDevice,
                                                 configurations, why));
}

TEST(SimUsbfsCodec, IsochronousAnswersInBothForms)
{
    // usbfs leaves packet i at the sum of the lengths before it.
    Bytes buffer(300, 0);
    // Packets fill 10, 20 and 30 bytes at offsets 0, 100 and 200, the rest of each 100-byte slot
    // staying zero.
    for (size_t i = 0; i < 10; ++i)
        buffer[i] = 0xa0;
    for (size_t i = 0; i < 20; ++i)
        buffer[100 + i] = 0xb0;
    for (size_t i = 0; i < 30; ++i)
        buffer[200 + i] = 0xc0;
    // Read here as length, actual length and status; only the third packet carries a status, -18.
    const std::vector<SimUsbfsCodec::IsoPacket> packets{{100, 10, 0}, {100, 20, 0}, {100, 30, -18}};
    // The three actual parts joined: 60 bytes.
    Bytes packed(10, 0xa0);
    packed.insert(packed.end(), 20, 0xb0);
    packed.insert(packed.end(), 30, 0xc0);

    const struct {
        const char* name;
        uint8_t requestType;
        uint32_t endpoint;
        int32_t status;
        uint8_t answerType;
        uint32_t first;          // P, or the result
        Bytes data;
        std::vector<uint32_t> actual;
    } cases[] = {
        {"compact IN", msg::kIsoTransferCompact, 0x83, 0, msg::kIsoTransferCompactAck, 60, packed, {10, 20, 30}},
        {"older IN", msg::kIsoTransfer, 0x83, 0, msg::kIsoTransferAck, 0, packed, {10, 20, 30}},
        // An OUT answer carries no data: P is 0, the actual lengths stay.
        {"compact OUT", msg::kIsoTransferCompact, 0x03, 0, msg::kIsoTransferCompactAck, 0, {}, {10, 20, 30}},
        {"older OUT", msg::kIsoTransfer, 0x03, 0, msg::kIsoTransferAck, 0, {}, {10, 20, 30}},
        {"older IN failed", msg::kIsoTransfer, 0x83, -71, msg::kIsoTransferAck, static_cast<uint32_t>(-71), {},
         {0, 0, 0}},
    };
    // Compact IN puts the data length, 60, in the first field; the failed case puts its status
    // there and zeroes every actual length.
    for (const auto& c : cases) {
        const SimMessage request = isoRequest(c.requestType, c.endpoint, {100, 100, 100},
                                              c.endpoint & 0x80 ? Bytes{} : Bytes(300));
        // After the request come the overall status, two values copied into the answer's second
        // and third fields (1 and 77), the packets, the buffer and whether the request is IN.
        const SimMessage a = SimUsbfsCodec::isoAnswer(request, c.status, 1, 77, packets, buffer, c.endpoint & 0x80);
        EXPECT_EQ(a.type, c.answerType) << c.name;
        EXPECT_EQ(a.requestHandle, 42u) << c.name;
        EXPECT_EQ(a.address, 7u) << c.name;
        // 12 header bytes plus three 12-byte slots make 48 before the data.
        ASSERT_EQ(a.data.size(), 12 + 36 + c.data.size()) << c.name;
        EXPECT_EQ(get32(a.data, 0), c.first) << c.name;
        EXPECT_EQ(get32(a.data, 4), 1u) << c.name;
        EXPECT_EQ(get32(a.data, 8), 77u) << c.name;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(get32(a.data, 12 + 12 * i), 100u) << c.name;
            EXPECT_EQ(get32(a.data, 16 + 12 * i), c.actual[i]) << c.name << " packet " << i;
        }
        // Packet statuses pass through unchanged, so the third slot holds -18 in every case, the
        // failed one included.
        EXPECT_EQ(get32(a.data, 12 + 24 + 8), static_cast<uint32_t>(-18)) << c.name;
        EXPECT_EQ(Bytes(a.data.begin() + 48, a.data.end()), c.data) << c.name;
    }

    // A packet claiming more than the buffer holds is cut at its end.
    const SimMessage request = isoRequest(msg::kIsoTransferCompact, 0x83, {100, 100, 100});
    // The third packet claims 90 bytes at offset 200 but the 250-byte buffer ends after 50, so it
    // reports 50 and the data totals 10 + 20 + 50 = 80.
    const SimMessage a = SimUsbfsCodec::isoAnswer(request, 0, 0, 0, {{100, 10, 0}, {100, 20, 0}, {100, 90, 0}},
                                                  Bytes(250, 1), true);
    EXPECT_EQ(get32(a.data, 0), 80u);
    EXPECT_EQ(get32(a.data, 12 + 24 + 4), 50u);
    EXPECT_EQ(a.data.size(), 48u + 80u);
}
