// The simulated server's mass-storage device: command blocks in over bulk
// OUT, data and status blocks out over bulk IN, as the kernel's driver moves
// them. Command and status blocks are written here from the wire layout.
#include <gtest/gtest.h>

#include "ByteFields.h"
#include "SimMessageTypes.h"
#include "SimStorageDevice.h"

#include <string>
#include <vector>

using namespace simserver;
using Bytes = std::vector<uint8_t>;

namespace {

// 1 MiB over 512-byte blocks is 2048 blocks, last LBA 2047 (0x7ff), as read capacity reports
// below.
constexpr uint64_t kDiskBytes = 1 << 20;   // 2048 blocks

// The documented content of a block never written.
uint8_t diskByte(uint64_t offset)
{
    // Byte i of block lba; offset 513 is lba 1, i 1, giving (7 + 3 + 0) % 256 = 10. The lba / 256
    // term changes the pattern every 256 blocks.
    const uint64_t lba = offset / 512;
    const uint64_t i = offset % 512;
    return static_cast<uint8_t>((7 * lba + 3 * i + lba / 256) % 256);
}

Bytes diskBytes(uint64_t offset, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = diskByte(offset + i);
    return b;
}

// A 31-byte wrapper: the first word written little-endian gives "USBC", byte 12 0x80 marks IN,
// byte 13 (LUN) stays 0, byte 14 is the command length, and the command starts at 15.
Bytes commandBlock(uint32_t tag, uint32_t length, bool in, Bytes cdb)
{
    Bytes cbw(31, 0);
    put32(cbw, 0, 0x43425355);
    put32(cbw, 4, tag);
    put32(cbw, 8, length);
    cbw[12] = in ? 0x80 : 0;
    cbw[14] = static_cast<uint8_t>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
    return cbw;
}

// Stays not valid, with status 0xff, unless a 13-byte block with the status signature was read.
struct Status {
    bool valid = false;
    uint32_t tag = 0;
    uint32_t residue = 0;
    uint8_t status = 0xff;
};

// Drives the device as the kernel's bulk-only driver does.
class Host {
public:
    explicit Host(SimStorageDevice& device) : device_(device) {}

    // result and IN data of one bulk transfer that must complete at once.
    int32_t transfer(uint8_t endpoint, uint32_t length, const Bytes& out, Bytes* in = nullptr)
    {
        Bytes d(13, 0);
        d[0] = endpoint;
        put32(d, 5, 3);
        put32(d, 9, length);
        d.insert(d.end(), out.begin(), out.end());
        SimMessage m(msg::kBulkIntTransfer, 3);
        m.requestHandle = ++handle_;
        m.data = d;
        std::vector<SimMessage> answers = device_.handle(m);
        if (answers.size() != 1 || answers[0].requestHandle != handle_ || answers[0].data.size() < 4) {
            ADD_FAILURE() << "no single answer";
            return -1000;
        }
        int32_t result = static_cast<int32_t>(get32(answers[0].data, 0));
        if (in != nullptr)
            in->assign(answers[0].data.begin() + 4, answers[0].data.end());
        return result;
    }

    // 0x02 is the bulk OUT endpoint and 0x81 the bulk IN endpoint, as the commands and status go.
    int32_t out(const Bytes& data) { return transfer(0x02, static_cast<uint32_t>(data.size()), data); }
    int32_t in(uint32_t length, Bytes& data) { return transfer(0x81, length, {}, &data); }

    Status status()
    {
        Bytes csw;
        Status s;
        // The status read asks exactly 13 bytes; any other result or a signature other than "USBS"
        // leaves it not valid.
        if (in(13, csw) != 13 || get32(csw, 0) != 0x53425355)
            return s;
        s.valid = true;
        s.tag = get32(csw, 4);
        s.residue = get32(csw, 8);
        s.status = csw[12];
        return s;
    }

    // A whole command with an IN data stage read in one transfer.
    Status commandIn(const Bytes& cdb, uint32_t length, Bytes& data)
    {
        // tag_ starts at 0x1000, so the first command carries 0x1001; the status must echo the
        // same tag.
        EXPECT_EQ(out(commandBlock(++tag_, length, true, cdb)), 31);
        data.clear();
        // A zero length sends no data stage, so the status read follows the command wrapper
        // directly.
        if (length > 0) {
            EXPECT_GE(in(length, data), 0);
        }
        Status s = status();
        EXPECT_EQ(s.tag, tag_);
        return s;
    }

    // Sense key and additional sense code.
    std::pair<uint8_t, uint8_t> sense()
    {
        Bytes data;
        // REQUEST SENSE for 18 bytes; fixed-format data starts 0x70, with the sense key at byte 2
        // and the additional sense code at byte 12. Too little data gives {0xff, 0xff}.
        Status s = commandIn({0x03, 0, 0, 0, 18, 0}, 18, data);
        EXPECT_EQ(s.status, 0);
        if (data.size() < 14)
            return {0xff, 0xff};
        EXPECT_EQ(data[0], 0x70);
        return {data[2], data[12]};
    }

    std::vector<SimMessage> control(Bytes setup)
    {
        // The 8-byte setup packet follows 8 zero bytes; no request handle is set on control
        // messages.
        Bytes d(8, 0);
        d.insert(d.end(), setup.begin(), setup.end());
        SimMessage m(msg::kControlTransfer, 3);
        m.data = d;
        return device_.handle(m);
    }

private:
    SimStorageDevice& device_;
    uint64_t handle_ = 0;
    uint32_t tag_ = 0x1000;
};

// READ(10): LBA big-endian in bytes 2 to 5, block count big-endian in bytes 7 and 8.
Bytes read10(uint32_t lba, uint16_t blocks)
{
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

Bytes write10(uint32_t lba, uint16_t blocks)
{
    Bytes cdb = read10(lba, blocks);
    cdb[0] = 0x2a;
    return cdb;
}

}  // namespace

TEST(SimServerStorageTest, ScsiCommands)
{
    SimStorageDevice device("QZCL00000003", kDiskBytes);
    Host host(device);
    const std::string serial = "QZCL00000003";
    // Worked values: read capacity gives last LBA 0x7ff and block size 0x200. The serial page is 4
    // header bytes plus the 12-byte serial, leaving 0xff - 16 as residue. Format capacities
    // reports 0x000800 = 2048 blocks of 0x000200 bytes in a 12-byte list. Reading LBA 2047 for 2
    // blocks runs past block 2047, so it fails with the whole 1024 as residue. Status 2 marks a
    // data stage that does not match the command.
    struct Case {
        const char* name;
        Bytes cdb;
        uint32_t length;   // the host's data stage, IN
        uint8_t status;
        uint32_t residue;
        Bytes data;        // expected IN data; the first bytes when prefixOnly
        bool prefixOnly;
        uint8_t senseKey;
        uint8_t asc;
    } cases[] = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, {}, false, 0, 0},
        {"inquiry", {0x12, 0, 0, 0, 36, 0}, 36, 0, 0,
         {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0, 'q', 'z', 'c', 'l', ' ', ' ', ' ', ' ', 'S', 'i', 'm', ' ', 'D', 'i', 's', 'k'}, true, 0, 0},
        {"inquiry allocation under the record", {0x12, 0, 0, 0, 5, 0}, 5, 0, 0, {0x00, 0x80, 0x04, 0x02, 31}, false, 0, 0},
        {"inquiry serial page", {0x12, 1, 0x80, 0, 0xff, 0}, 0xff, 0, 0xff - 16,
         {0, 0x80, 0, 12, 'Q', 'Z', 'C', 'L', '0', '0', '0', '0', '0', '0', '0', '3'}, false, 0, 0},
        {"inquiry unknown page", {0x12, 1, 0x83, 0, 0xff, 0}, 0xff, 1, 0xff, {}, false, 5, 0x24},
        {"read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0, {0, 0, 0x07, 0xff, 0, 0, 2, 0}, false, 0, 0},
        {"read format capacities", {0x23, 0, 0, 0, 0, 0, 0, 0, 0xfc, 0}, 0xfc, 0, 0xfc - 12,
         {0, 0, 0, 8, 0, 0, 0x08, 0, 0x02, 0, 0x02, 0}, false, 0, 0},
        {"mode sense all pages", {0x1a, 0, 0x3f, 0, 0xc0, 0}, 0xc0, 0, 0xc0 - 24, {23, 0, 0, 0, 0x08, 18}, true, 0, 0},
        {"mode sense header only", {0x1a, 0, 0x3f, 0, 4, 0}, 4, 0, 0, {23, 0, 0, 0}, false, 0, 0},
        {"mode sense ten caching", {0x5a, 0, 0x08, 0, 0, 0, 0, 0, 0xff, 0}, 0xff, 0, 0xff - 28, {0, 26, 0, 0, 0, 0, 0, 0, 0x08, 18}, true, 0, 0},
        {"mode sense unknown page", {0x1a, 0, 0x1c, 0, 0xc0, 0}, 0xc0, 1, 0xc0, {}, false, 5, 0x24},
        {"prevent removal", {0x1e, 0, 0, 0, 1, 0}, 0, 0, 0, {}, false, 0, 0},
        {"start stop", {0x1b, 0, 0, 0, 1, 0}, 0, 0, 0, {}, false, 0, 0},
        {"synchronize cache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, {}, false, 0, 0},
        {"read", read10(1, 1), 512, 0, 0, diskBytes(512, 512), false, 0, 0},
        {"read past the end", read10(2047, 2), 1024, 1, 1024, {}, false, 5, 0x21},
        {"read more than the host takes", read10(0, 2), 512, 2, 0, diskBytes(0, 512), false, 0, 0},
        {"read with no data stage", read10(0, 1), 0, 2, 0, {}, false, 0, 0},
        {"unknown command", {0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16, 1, 16, {}, false, 5, 0x20},
        {"command block too short for its group", {0x28, 0, 0, 0, 0, 0}, 512, 1, 512, {}, false, 5, 0x24},
    };
    // One device and host serve all cases, so each sense check reads what the command just before
    // it left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        Status s = host.commandIn(c.cdb, c.length, data);
        ASSERT_TRUE(s.valid);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.residue, c.residue);
        // Only the first bytes are compared for records longer than is worth spelling out.
        if (c.prefixOnly) {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(std::min(data.size(), c.data.size()))),
                      c.data);
        } else {
            EXPECT_EQ(data, c.data);
        }
        // Sense is not checked after status 2.
        if (c.status != 2) {
            EXPECT_EQ(host.sense(), std::make_pair(c.senseKey, c.asc));
        }
    }
}

TEST(SimServerStorageTest, DataStagesSplitAnyWay)
{
    SimStorageDevice device("QZCL00000003", kDiskBytes);
    Host host(device);

    // Eight blocks written at LBA 10 in pieces of 1, 511, 1000 and the rest.
    Bytes written(8 * 512);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<uint8_t>(i * 31 + 1);
    // The data stage is 4096 bytes, 8 blocks at LBA 10; the last piece is cut to the 2584 bytes
    // still owed.
    ASSERT_EQ(host.out(commandBlock(1, 4096, false, write10(10, 8))), 31);
    size_t at = 0;
    for (size_t piece : {size_t(1), size_t(511), size_t(1000), size_t(4096)}) {
        size_t n = std::min(piece, written.size() - at);
        EXPECT_EQ(host.out(Bytes(written.begin() + at, written.begin() + at + n)), static_cast<int32_t>(n));
        at += n;
    }
    Status s = host.status();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.residue, 0u);

    // Read back LBA 8 to 24 in a 4 KiB piece, 512-byte pieces and one large one.
    ASSERT_EQ(host.out(commandBlock(2, 16 * 512, true, read10(8, 16))), 31);
    Bytes back, piece;
    // The first three pieces take 5120 of the 8192 bytes; the 120 KiB request gets only the 3072
    // left.
    for (uint32_t length : {4096u, 512u, 512u, 120u * 1024}) {
        ASSERT_GE(host.in(length, piece), 0);
        back.insert(back.end(), piece.begin(), piece.end());
    }
    s = host.status();
    EXPECT_EQ(s.status, 0);
    // LBA 8 and 9 and 18 to 23 keep their unwritten content around the 8 blocks written at 10 to
    // 17.
    Bytes expected = diskBytes(8 * 512, 2 * 512);
    expected.insert(expected.end(), written.begin(), written.end());
    Bytes after = diskBytes(18 * 512, 6 * 512);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(device.read(10 * 512, written.size()), written);

    // A read that ends short on a transfer boundary is ended by an empty
    // transfer before the status block.
    ASSERT_EQ(host.out(commandBlock(3, 4096, true, read10(0, 4))), 31);
    EXPECT_EQ(host.in(2048, piece), 2048);
    EXPECT_EQ(host.in(2048, piece), 0);
    s = host.status();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.residue, 2048u);

    // A write refused at once still takes its data stage.
    ASSERT_EQ(host.out(commandBlock(4, 1024, false, write10(2047, 2))), 31);
    EXPECT_EQ(host.out(Bytes(1024, 0xee)), 1024);
    s = host.status();
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.residue, 1024u);
    EXPECT_EQ(device.read(2047 * 512, 512), diskBytes(2047 * 512, 512));

    // A status read that comes before the command block waits for it.
    Bytes d(13, 0);
    d[0] = 0x81;
    put32(d, 9, 13);
    SimMessage early(msg::kBulkIntTransfer, 3);
    early.requestHandle = 99;
    early.data = d;
    EXPECT_TRUE(device.handle(early).empty());
    Bytes cbw = commandBlock(5, 0, false, {0x00, 0, 0, 0, 0, 0});
    Bytes out(13, 0);
    out[0] = 0x02;
    put32(out, 9, 31);
    out.insert(out.end(), cbw.begin(), cbw.end());
    SimMessage command(msg::kBulkIntTransfer, 3);
    command.requestHandle = 100;
    command.data = out;
    // The command's message gets its own answer first, then the held status read is answered under
    // handle 99.
    std::vector<SimMessage> answers = device.handle(command);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].requestHandle, 99u);
    ASSERT_EQ(answers[1].data.size(), 4u + 13u);
    // Byte 12 of the status, after the 4-byte result, is 0: the test unit ready passed.
    EXPECT_EQ(answers[1].data[4 + 12], 0) << "the status of the later command";
}

TEST(SimServerStorageTest, InvalidCommandBlockNeedsResetRecovery)
{
    SimStorageDevice device("QZCL00000003", kDiskBytes);
    Host host(device);
    Bytes data;

    // A class request, 0xfe, asking one byte: the word at offset 8 is zero and the one byte from
    // offset 16 is 0, the highest LUN index.
    std::vector<SimMessage> lun = host.control({0xa1, 0xfe, 0, 0, 0, 0, 1, 0});
    ASSERT_EQ(lun.size(), 1u);
    EXPECT_EQ(get32(lun[0].data, 8), 0u);
    EXPECT_EQ(Bytes(lun[0].data.begin() + 16, lun[0].data.end()), Bytes{0}) << "one logical unit";

    // A wrapper with a wrong signature halts both bulk endpoints: the status read and even a
    // well-formed next command stall with -32.
    Bytes bad = commandBlock(1, 0, false, {0, 0, 0, 0, 0, 0});
    bad[0] = 'X';
    EXPECT_EQ(host.out(bad), -32);
    EXPECT_EQ(host.in(13, data), -32);
    EXPECT_EQ(host.out(commandBlock(2, 0, false, {0, 0, 0, 0, 0, 0})), -32);

    // Clearing a halt without the reset leaves the device halted.
    ASSERT_EQ(host.control({0x02, 1, 0, 0, 0x81, 0, 0, 0}).size(), 1u);
    EXPECT_EQ(host.in(13, data), -32);

    // The class reset, 0xff, followed by clearing the halt on 0x81 and 0x02, is what lets commands
    // run again.
    std::vector<SimMessage> reset = host.control({0x21, 0xff, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(get32(reset[0].data, 8), 0u);
    ASSERT_EQ(host.control({0x02, 1, 0, 0, 0x81, 0, 0, 0}).size(), 1u);
    ASSERT_EQ(host.control({0x02, 1, 0, 0, 0x02, 0, 0, 0}).size(), 1u);
    Status s = host.commandIn({0x00, 0, 0, 0, 0, 0}, 0, data);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.status, 0);

    // A command block of the wrong size is just as invalid.
    Bytes longer = commandBlock(3, 0, false, {0, 0, 0, 0, 0, 0});
    longer.push_back(0);
    EXPECT_EQ(host.out(longer), -32);

    // A host that reset the port configures the device again, which starts
    // its protocol afresh.
    ASSERT_EQ(host.control({0x00, 9, 1, 0, 0, 0, 0, 0}).size(), 1u);
    s = host.commandIn({0x00, 0, 0, 0, 0, 0}, 0, data);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.status, 0);
}

TEST(SimServerStorageTest, UnwrittenDiskFollowsItsDocumentedContent)
{
    // 16 MiB over 512-byte blocks is 32768 blocks.
    SimStorageDevice device("QZCL00000003", 16ull << 20);
    EXPECT_EQ(device.blockCount(), 32768u);
    // The offsets cover a read that starts mid-block, one inside block 256 where the lba / 256
    // term first adds 1, and the last 4096 bytes of the disk.
    for (uint64_t offset : {uint64_t(0), uint64_t(511), uint64_t(256 * 512 + 3), uint64_t((16ull << 20) - 4096)})
        EXPECT_EQ(device.read(offset, 4096), diskBytes(offset, 4096)) << offset;
    Bytes first = device.read(0, 512);
    // Block 0 follows the same pattern, so it does not end in the 0x55 0xaa boot signature.
    EXPECT_FALSE(first[510] == 0x55 && first[511] == 0xaa) << "no partition table";
}
