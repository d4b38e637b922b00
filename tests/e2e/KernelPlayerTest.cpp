// The test as the kernel under the real client: the client's own attach and
// detach writes to vhci_hcd's files hand the device's socket over, and the
// test speaks USB/IP on it, with the simulated server answering through the
// client's connection.
#include "UseRig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

using namespace sandbox;
using namespace kernelside;
using namespace userig;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kAddress = 5;
// The server's host name, by which control requests name its devices.
const std::string kHostName = "playerhost";

void putLe32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> counting(size_t n, uint8_t first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

const std::vector<uint8_t> kDeviceDescriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};

// A bind acknowledgement body: success, high speed, one interface with bulk
// endpoints 0x82 (IN) and 0x02 (OUT), the device's name at its place.
std::vector<uint8_t> bindAckBody()
{
    std::vector<uint8_t> data(65567, 0);
    data[0] = 1;  // status: bound
    data[4] = 2;  // speed code: high
    std::copy(kDeviceDescriptor.begin(), kDeviceDescriptor.end(), data.begin() + 5);
    const uint8_t config[] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                              7, 5, 0x82, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
    std::copy(std::begin(config), std::end(config), data.begin() + 5 + 18);
    const char name[] = "Stick";
    std::copy(std::begin(name), std::end(name), data.begin() + 65558);
    return data;
}

// A control answer: the request's setup echoed, status 0, the IN data.
std::vector<uint8_t> controlAck(const Received& request, const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> ack(request.data.begin() + 8, request.data.begin() + 16);
    putLe32(ack, 0);
    putLe32(ack, static_cast<uint32_t>(in.size()));
    ack.insert(ack.end(), in.begin(), in.end());
    return ack;
}

// Here the test scripts the server's answers itself, so the path does not
// depend on any emulated device.
class KernelPlayerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(rig.startServer({"--hex-limit", "0", "--hostname", kHostName}));
        // The test answers the client's use requests itself.
        ASSERT_TRUE(command("ignore 25"));
        ASSERT_NO_FATAL_FAILURE(rig.startClient("[Transport]\nPingInterval=1\n"));
        // The driver starts on the first request that needs it.
        RunResult r = rig.request("EVT,<StringPayload eventId=\"63\" string=\"DRIVER,start\"/>");
        ASSERT_EQ(r.out, "OK\n");
    }

    void TearDown() override
    {
        if (rig.player) {
            EXPECT_EQ(rig.player->problems(), std::vector<std::string>()) << log();
        }
    }

    std::string log() const { return rig.diagnostics(); }

    // The client's use request for a device the server lists: a server's
    // bind acknowledgement counts only as the answer to one. The control
    // request that makes it ends once the test has answered.
    void askUse(uint32_t address)
    {
        const std::string a = std::to_string(address);
        ASSERT_TRUE(command("device add " + a + " vid=0x1234 pid=0x5678 state=1 product=Dev" + a));
        ASSERT_TRUE(command("device report"));
        ASSERT_TRUE(rig.waitForListing("Dev" + a)) << log();
        uses.push_back(sb.spawn(Command({kQzcl, "-t", "USE," + kHostName + "." + a})));
        auto asked = received(25);
        ASSERT_TRUE(asked) << log();
        EXPECT_EQ(asked->address, address);
    }
    bool command(const std::string& text) { return rig.command(text); }
    std::optional<Received> received(int type) { return rig.received(type); }

    bool answer(int type, const Received& request, const std::vector<uint8_t>& data)
    {
        return command("send " + std::to_string(type) + " address=" + std::to_string(request.address) +
                       " handle=" + std::to_string(request.handle) + " data=" + hex(data));
    }

    UseRig rig;
    Sandbox& sb = rig.sb;
    std::unique_ptr<KernelPlayer>& player = rig.player;
    std::shared_ptr<SandboxProcess>& client = rig.client;
    std::vector<std::shared_ptr<SandboxProcess>> uses;
};

} // namespace

TEST_F(KernelPlayerTest, AttachHandsTheSocketOverAndTransfersRunThroughTheClient)
{
    ASSERT_NO_FATAL_FAILURE(askUse(kAddress));
    ASSERT_TRUE(command("send 39 address=" + std::to_string(kAddress) + " data=" + hex(bindAckBody())));
    auto attached = player->waitForAttach(5s);
    ASSERT_TRUE(attached) << log();
    EXPECT_EQ(attached->port, 0);
    EXPECT_EQ(attached->speed, 3u);
    EXPECT_EQ(player->writes(), std::vector<std::string>({"attach 0 " + std::to_string(attached->sockfd) + " " +
                                                          std::to_string(attached->devid) + " 3"}));
    // The port is taken as the kernel takes it, before the write returns.
    char row[80];
    std::snprintf(row, sizeof row, "hs  0000 006 003 %08x %06d 1-1\n", attached->devid, attached->sockfd);
    EXPECT_NE(sb.readFile("/sys/devices/platform/vhci_hcd.0/status").value_or("").find(row), std::string::npos);

    UsbipKernelStream kernel(std::move(attached->socket), attached->devid);

    // GET_DESCRIPTOR(device) goes to the server and its answer comes back.
    const uint32_t seq = kernel.submit(0x80, 18, {}, setupPacket(0x80, 6, 0x0100, 0, 18));
    ASSERT_NE(seq, 0u) << kernel.error();
    auto control = received(13);
    ASSERT_TRUE(control) << log();
    EXPECT_EQ(control->address, kAddress);
    ASSERT_TRUE(answer(14, *control, controlAck(*control, kDeviceDescriptor)));
    auto reply = kernel.reply(seq);
    ASSERT_TRUE(reply) << kernel.error();
    EXPECT_EQ(reply->pdu.command, kRetSubmit);
    EXPECT_EQ(reply->pdu.status(), 0);
    EXPECT_EQ(reply->data, kDeviceDescriptor);

    // Bulk both ways on the endpoints of the bind record.
    const std::vector<uint8_t> out = counting(64, 7);
    const uint32_t outSeq = kernel.submit(0x02, 64, out);
    auto bulkOut = received(18);
    ASSERT_TRUE(bulkOut) << log();
    ASSERT_GE(bulkOut->data.size(), 13u);
    EXPECT_EQ(bulkOut->data[0], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(bulkOut->data.begin() + 13, bulkOut->data.end()), out);
    std::vector<uint8_t> outAck;
    putLe32(outAck, 64);
    ASSERT_TRUE(answer(19, *bulkOut, outAck));
    reply = kernel.reply(outSeq);
    ASSERT_TRUE(reply) << kernel.error();
    EXPECT_EQ(reply->pdu.length, 64);

    const uint32_t inSeq = kernel.submit(0x82, 512);
    auto bulkIn = received(18);
    ASSERT_TRUE(bulkIn) << log();
    EXPECT_EQ(bulkIn->data[0], 0x82);
    std::vector<uint8_t> inAck;
    putLe32(inAck, 100);
    const std::vector<uint8_t> inData = counting(100, 1);
    inAck.insert(inAck.end(), inData.begin(), inData.end());
    ASSERT_TRUE(answer(19, *bulkIn, inAck));
    reply = kernel.reply(inSeq);
    ASSERT_TRUE(reply) << kernel.error();
    EXPECT_EQ(reply->data, inData);

    // The server lets the device go: the client detaches it, and the kernel
    // frees the port and ends the stream.
    std::vector<uint8_t> unbind;
    putLe32(unbind, 0);
    ASSERT_TRUE(command("send 7 address=" + std::to_string(kAddress) + " data=" + hex(unbind)));
    EXPECT_EQ(player->waitForDetach(5s), 0) << log();
    EXPECT_TRUE(kernel.closedByPeer(2000ms));
    EXPECT_EQ(sb.readFile("/sys/devices/platform/vhci_hcd.0/status"), Sandbox::vhciStatusText());

    ASSERT_TRUE(client->signal(SIGTERM));
    EXPECT_EQ(client->wait(8s), ExitStatus::code(0));
}

TEST_F(KernelPlayerTest, BackToBackBindsTakeTwoPortsAndTheExitDetachesBoth)
{
    ASSERT_NO_FATAL_FAILURE(askUse(5));
    ASSERT_NO_FATAL_FAILURE(askUse(6));
    ASSERT_TRUE(command("send 39 address=5 data=" + hex(bindAckBody())));
    ASSERT_TRUE(command("send 39 address=6 data=" + hex(bindAckBody())));
    auto first = player->waitForAttach(5s);
    auto second = player->waitForAttach(5s);
    ASSERT_TRUE(first && second) << log();
    EXPECT_EQ(first->port, 0);
    EXPECT_EQ(second->port, 1);
    EXPECT_NE(first->devid, second->devid);

    // Each stream reaches its own device. The client answers a transfer only
    // after it has recorded the device it bound before.
    std::vector<std::unique_ptr<UsbipKernelStream>> kernels;
    for (Attachment* a : {&*first, &*second})
        kernels.push_back(std::make_unique<UsbipKernelStream>(std::move(a->socket), a->devid));
    for (uint32_t i = 0; i < 2; ++i) {
        UsbipKernelStream& kernel = *kernels[i];
        const uint32_t seq = kernel.submit(0x80, 18, {}, setupPacket(0x80, 6, 0x0100, 0, 18));
        auto control = received(13);
        ASSERT_TRUE(control) << log();
        EXPECT_EQ(control->address, 5 + i);
        ASSERT_TRUE(answer(14, *control, controlAck(*control, kDeviceDescriptor)));
        auto reply = kernel.reply(seq);
        ASSERT_TRUE(reply) << kernel.error();
        EXPECT_EQ(reply->data, kDeviceDescriptor);
    }

    ASSERT_TRUE(client->signal(SIGTERM));
    std::vector<int> detached;
    for (int i = 0; i < 2; ++i)
        if (auto port = player->waitForDetach(5s))
            detached.push_back(*port);
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ(detached, std::vector<int>({0, 1})) << log();
    EXPECT_EQ(client->wait(8s), ExitStatus::code(0));
}
