/*
 * Tests the tables between the driver and the link. SlotTable maps each connection and device
 * address to a one-byte slot and frees slots per connection. messageTypeForServer picks the
 * message type a server of a given version understands. findEndpointTypeCode walks a bound
 * device's descriptor area for an endpoint's transfer type in one configuration, and
 * BoundDeviceRecord caches that per configuration. Local driver messages are built and checked
 * byte for byte. Helpers build descriptor bytes as a device reports them, padded to the area size
 * the bind message carries.
 */
#include "link/MessageTypes.h"
#include "usbip/BoundDeviceRecord.h"
#include "usbip/DriverMessages.h"
#include "usbip/ServerVersionRewrite.h"
#include "usbip/SlotTable.h"
#include "UsbipBytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(SlotTable, AssignsFindsAndFreesSlots)
{
    SlotTable table;
    // Slots start at 4 and are handed out in order. Asking again for a stored pair returns its
    // slot rather than taking a new one.
    EXPECT_EQ(table.compressAddress(1, 10), 4);
    EXPECT_EQ(table.compressAddress(1, 11), 5);
    EXPECT_EQ(table.compressAddress(1, 10), 4);
    EXPECT_EQ(table.keyOfSlot(5), SlotTable::deviceKey(1, 11));
    EXPECT_EQ(table.compressAddress(2, 10), 6);  // same address, other connection

    // forgetConnection frees only the slots of that connection, so slot 6 of connection 2 keeps
    // its key.
    table.forgetConnection(1);
    EXPECT_FALSE(table.keyOfSlot(4));
    EXPECT_FALSE(table.keyOfSlot(5));
    EXPECT_EQ(table.keyOfSlot(6), SlotTable::deviceKey(2, 10));
    // A freed slot is taken again, and a key stored after it is still found.
    EXPECT_EQ(table.compressAddress(3, 1), 4);
    EXPECT_EQ(table.compressAddress(2, 10), 6);

    // Slots 0 to 3 and 255 are never handed out, and 7 was never taken, so none of them holds a
    // key.
    for (uint8_t slot : {0, 1, 3, 7, 255})
        EXPECT_FALSE(table.keyOfSlot(slot)) << int(slot);
}

TEST(SlotTable, FullTableGivesZeroAndKeepsFindingStoredKeys)
{
    SlotTable table;
    // Slots 4 through 254 give 251 in all. Once every one is taken, a new pair gets 0, a slot no
    // stored key uses.
    for (uint32_t i = 0; i < 251; ++i)
        ASSERT_EQ(table.compressAddress(7, 1000 + i), 4 + i);
    EXPECT_EQ(table.compressAddress(7, 5000), 0);
    EXPECT_EQ(table.compressAddress(8, 1000), 0);
    // Slots above 127 are ordinary slots.
    EXPECT_EQ(table.compressAddress(7, 1000 + 196), 200);
    EXPECT_EQ(table.keyOfSlot(200), SlotTable::deviceKey(7, 1196));
    EXPECT_EQ(table.compressAddress(7, 1000 + 250), 254);
    table.forgetConnection(7);
    // Forgetting connection 7 empties the whole table, so the lowest slot, 4, is handed out first
    // again.
    EXPECT_EQ(table.compressAddress(8, 1000), 4);
}

TEST(ServerVersionRewrite, TypesFollowTheServersVersion)
{
    struct Case {
        uint8_t type;
        ServerVersion version;
        uint8_t expected;
    };
    // ISO transfers become the compact type for 3.8.0 and 4.0.0 but not for 3.7.9 or 2.9.9. The
    // clear-halt type falls back for 1.8.1 and 0.0.0, yet keeps V2 for 1.0.5 and 0.9.0, since each
    // byte is compared on its own. Control and bulk transfers pass through unchanged.
    const Case cases[] = {
        {MSG_ISO_TRANSFER, {3, 8, 0}, MSG_ISO_TRANSFER_COMPACT},
        {MSG_ISO_TRANSFER, {3, 7, 9}, MSG_ISO_TRANSFER},
        {MSG_ISO_TRANSFER, {4, 0, 0}, MSG_ISO_TRANSFER_COMPACT},
        {MSG_ISO_TRANSFER, {2, 9, 9}, MSG_ISO_TRANSFER},
        {MSG_CLEAR_HALT_V2, {1, 8, 1}, MSG_CLEAR_HALT},
        {MSG_CLEAR_HALT_V2, {1, 8, 2}, MSG_CLEAR_HALT_V2},
        {MSG_CLEAR_HALT_V2, {2, 0, 0}, MSG_CLEAR_HALT_V2},
        {MSG_CLEAR_HALT_V2, {1, 0, 5}, MSG_CLEAR_HALT_V2},  // each byte on its own
        {MSG_CLEAR_HALT_V2, {0, 9, 0}, MSG_CLEAR_HALT_V2},
        {MSG_CLEAR_HALT_V2, {0, 0, 0}, MSG_CLEAR_HALT},
        {MSG_DRIVER_REQ_22_V2, {1, 8, 7}, MSG_DRIVER_REQ_22},
        {MSG_DRIVER_REQ_22_V2, {1, 9, 0}, MSG_DRIVER_REQ_22_V2},
        {MSG_DRIVER_REQ_22_V2, {1, 8, 8}, MSG_DRIVER_REQ_22_V2},
        {MSG_CONTROL_TRANSFER, {1, 0, 0}, MSG_CONTROL_TRANSFER},
        {MSG_BULK_INT_TRANSFER, {9, 9, 9}, MSG_BULK_INT_TRANSFER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageTypeForServer(c.type, c.version), c.expected)
            << int(c.type) << " to " << int(c.version.major) << "." << int(c.version.minor) << "."
            << int(c.version.revision);
    }
}

namespace {

// Builds a configuration descriptor, type 2, whose total length is 18 plus the size of each extra
// descriptor, with its value in byte 5. One interface descriptor follows, whose endpoint count is
// the number of extra descriptors, class descriptors included.
Bytes configuration(uint8_t value, const std::vector<std::vector<uint8_t>>& endpoints)
{
    uint16_t total = 9 + 9;
    for (const auto& e : endpoints)
        total = static_cast<uint16_t>(total + e.size());
    Bytes b;
    b.raw({9, 2, uint8_t(total), uint8_t(total >> 8), 1, value, 0, 0x80, 50});
    b.raw({9, 4, 0, 0, uint8_t(endpoints.size()), 0xff, 0, 0, 0});
    for (const auto& e : endpoints)
        b.raw(e);
    return b;
}

std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes)
{
    // A 7-byte endpoint descriptor, type 5, with maximum packet size 64. The low two bits of
    // attributes give the transfer type: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
    return {7, 5, address, attributes, 0x40, 0x00, 1};
}

// Device descriptor, configuration 1 and configuration 2, the rest of the
// area zero as the bind message has it.
std::vector<uint8_t> twoConfigurations()
{
    Bytes b;
    // Device descriptor declaring two configurations. Its 18 bytes are what the walk skips before
    // the first configuration.
    b.raw({18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 2});
    b.raw(configuration(1, {endpoint(0x81, 3), endpoint(0x02, 2)}));
    // A class descriptor between the interface and its endpoints.
    Bytes c2 = configuration(2, {{5, 0x24, 0x81, 0x02, 0}, endpoint(0x81, 2), endpoint(0x83, 0x05), endpoint(0x04, 0)});
    b.raw(c2);
    std::vector<uint8_t> v = b;
    v.resize(kDeviceDescriptorsSize, 0);
    return v;
}

}  // namespace

TEST(BoundDeviceRecord, EndpointTypeComesFromTheConfigurationInForce)
{
    const std::vector<uint8_t> d = twoConfigurations();
    struct Case {
        uint32_t configuration;
        uint8_t endpoint;
        std::optional<uint8_t> code;
    };
    // Endpoint 0x83 has attributes 0x05, whose low bits 01 give isochronous. Endpoint 0x04 has
    // attributes 0, a control endpoint, yet reports the interrupt code. The type-0x24 class
    // descriptor is stepped over by its length. 0x101 is not cut to 1, so it matches no
    // configuration.
    const Case cases[] = {
        {1, 0x81, kEndpointTypeInterrupt},
        {1, 0x02, kEndpointTypeBulk},
        {1, 0x83, std::nullopt},  // only in configuration 2
        {1, 0x01, std::nullopt},  // direction counts
        {2, 0x81, kEndpointTypeBulk},  // the class descriptor's third byte is not an address
        {2, 0x83, kEndpointTypeIsochronous},
        {2, 0x04, kEndpointTypeInterrupt},  // a control endpoint other than 0
        {2, 0x02, std::nullopt},
        {3, 0x81, std::nullopt},
        {0x101, 0x81, std::nullopt},  // a value that no configuration byte holds
    };
    for (const Case& c : cases)
        EXPECT_EQ(findEndpointTypeCode(d.data(), d.size(), c.configuration, c.endpoint), c.code)
            << c.configuration << " " << int(c.endpoint);

    // The record caches per configuration: a switch forgets the old types.
    BoundDeviceRecord record(3, d.data(), d.size());
    EXPECT_EQ(record.currentConfiguration(), 1u);
    EXPECT_EQ(record.endpointTypeCode(0x81), kEndpointTypeInterrupt);
    EXPECT_EQ(record.endpointTypeCode(0x83), std::nullopt);
    record.setCurrentConfiguration(2);
    EXPECT_EQ(record.endpointTypeCode(0x81), kEndpointTypeBulk);
    EXPECT_EQ(record.endpointTypeCode(0x83), kEndpointTypeIsochronous);
    EXPECT_EQ(record.port(), 3u);
}

TEST(BoundDeviceRecord, TheWalkStaysInsideBrokenDescriptors)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> area;  // after the device descriptor
        uint32_t configuration;
        uint8_t endpoint;
        std::optional<uint8_t> code;
    };
    const std::vector<uint8_t> ep = endpoint(0x81, 2);
    // Each area follows an 18-byte zeroed device descriptor. A configuration of value 2 with total
    // length 0 cannot be stepped over, so configuration 1 is never reached. An endpoint counts
    // only inside its configuration's total length: 9 leaves it out, while 16 = 9 + 7 takes it in.
    const Case cases[] = {
        {"empty area", {}, 1, 0x81, std::nullopt},
        {"total length 0 before the wanted configuration", {9, 2, 0, 0, 1, 2, 0, 0, 0}, 1, 0x81, std::nullopt},
        {"not a configuration descriptor", {9, 4, 32, 0, 1, 1, 0, 0, 0}, 1, 0x81, std::nullopt},
        {"descriptor length 0 inside",
         Bytes().raw({9, 2, 30, 0, 1, 1, 0, 0, 0}).raw({0, 4, 0, 0}).raw(ep).get(), 1, 0x81, std::nullopt},
        {"endpoint past the configuration's total length",
         Bytes().raw({9, 2, 9, 0, 1, 1, 0, 0, 0}).raw(ep).get(), 1, 0x81, std::nullopt},
        {"endpoint inside the total length", Bytes().raw({9, 2, 16, 0, 1, 1, 0, 0, 0}).raw(ep).get(), 1, 0x81,
         kEndpointTypeBulk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d(kDeviceDescriptorSize, 0);
        d.insert(d.end(), c.area.begin(), c.area.end());
        d.resize(kDeviceDescriptorsSize, 0);
        EXPECT_EQ(findEndpointTypeCode(d.data(), d.size(), c.configuration, c.endpoint), c.code);
        // Given only the bytes that hold something, the walk reads no further.
        std::vector<uint8_t> exact(d.begin(), d.begin() + kDeviceDescriptorSize + c.area.size());
        EXPECT_EQ(findEndpointTypeCode(exact.data(), exact.size(), c.configuration, c.endpoint), c.code);
    }

    // A configuration whose total length runs past the end of the area, with
    // its endpoint cut by that end.
    std::vector<uint8_t> d(kDeviceDescriptorsSize, 0);
    // The first configuration, value 2, has a total length that jumps straight to last, 12 bytes
    // before the area end. There, configuration 1 claims length 0xffff, but only its 9 bytes and
    // an endpoint's length, type and address fit. The endpoint's attributes byte is cut off by the
    // end.
    const size_t last = kDeviceDescriptorsSize - 12;
    const std::vector<uint8_t> tail = {9, 2, 0xff, 0xff, 1, 1, 0, 0, 0, 7, 5, 0x81};
    d[kDeviceDescriptorSize + 0] = 9;
    d[kDeviceDescriptorSize + 1] = 2;
    const uint16_t skip = static_cast<uint16_t>(last - kDeviceDescriptorSize);
    d[kDeviceDescriptorSize + 2] = uint8_t(skip);
    d[kDeviceDescriptorSize + 3] = uint8_t(skip >> 8);
    d[kDeviceDescriptorSize + 5] = 2;
    std::copy(tail.begin(), tail.end(), d.begin() + last);
    EXPECT_EQ(findEndpointTypeCode(d.data(), d.size(), 1, 0x81), std::nullopt);
    // More bytes than the area: the walk stays inside the area all the same.
    d.insert(d.end(), {2, 0, 0, 0});
    EXPECT_EQ(findEndpointTypeCode(d.data(), d.size(), 1, 0x81), std::nullopt);
}

TEST(DriverMessages, LocalMessagesForTheDriversQueue)
{
    // Both local messages carry their argument in the header's address field.
    EXPECT_EQ(bytesOf(*buildLocalUnbindAck(0xabcd)), Bytes().header(MSG_UNBIND_ACK, 0, 0, 0xabcd, 0).get());
    EXPECT_EQ(bytesOf(*buildForgetConnection(3)),
              Bytes().header(MSG_DRIVER_FORGET_CONNECTION, 0, 0, 3, 0).get());

    struct Case {
        uint8_t request;
        uint8_t answer;
        int32_t status;
    };
    // Request 28 is answered with 29, and a cancel with its ack. The status, here -19, is written
    // as a 32-bit little-endian word in place of the request's 32-bit value.
    for (const Case& c : {Case{MSG_DRIVER_REQ_28, MSG_DRIVER_ANS_29, 0}, Case{MSG_CANCEL_ENDPOINT, MSG_CANCEL_ENDPOINT_ACK, -19}}) {
        // Reserved area, handle and address come back; the time-out does not.
        std::vector<uint8_t> request = Bytes().header(c.request, 3000, 0x1122334455667788, 0x99, 4).le32(0x82);
        // Bytes 5 to 16 get distinct values, so any reserved byte that is dropped or moved shows
        // in the comparison.
        for (size_t i = 5; i < 17; ++i)
            request[i] = static_cast<uint8_t>(i);
        std::vector<uint8_t> expected = Bytes().header(c.answer, 0, 0x1122334455667788, 0x99, 4).le32(uint32_t(c.status));
        for (size_t i = 5; i < 17; ++i)
            expected[i] = static_cast<uint8_t>(i);
        MessagePtr ack = buildLocalAck(*messageOf(request), c.status);
        ASSERT_TRUE(ack);
        EXPECT_EQ(bytesOf(*ack), expected);
    }
    // A bulk transfer has no local answer, so buildLocalAck gives null.
    EXPECT_FALSE(buildLocalAck(*messageOf(Bytes().header(MSG_BULK_INT_TRANSFER, 0, 1, 1, 0)), 0));
}
