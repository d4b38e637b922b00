// The Linux client driver between a test playing the kernel (over the socket
// handed over at attach) and a simulated server answering transfer requests.
#include "BusRecorder.h"
#include "FakeApplication.h"
#include "FakeVhci.h"
#include "LogCapture.h"
#include "PostFoundServer.h"
#include "UsbipBytes.h"

#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "DeviceOrderRig.h"
#include "link/Connection.h"
#include "link/ConnectionManager.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/ProtocolHandler.h"
#include "link/TCPTransport.h"
#include "usbip/ClientDriver.h"
#include "usbip/LinuxClientDriver.h"
#include "usbip/UsbipHeader.h"

#include "SimLoopbackDevice.h"
#include "SimServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

using namespace std::chrono_literals;
using simserver::SimMessage;
using simserver::SimServer;

namespace {

constexpr uint32_t DEVICE_A = 5;
constexpr uint32_t DEVICE_B = 6;

// Two configurations. The first: bulk 0x82 (IN) and 0x02 (OUT), isochronous
// 0x83 (IN) and interrupt 0x01 (OUT). The second: interrupt 0x85 (IN) only.
std::vector<uint8_t> bindAckData(uint8_t speedCode)
{
    std::vector<uint8_t> data(65559 + 8, 0);
    le::put32(data.data(), 1);  // status
    data[4] = speedCode;
    uint8_t* d = data.data() + 5;
    const uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 2};
    std::memcpy(d, device, sizeof device);
    const uint8_t configs[] = {
        9, 2, 46, 0, 1, 1, 0, 0x80, 50,  9, 4, 0, 0, 4, 0xff, 0, 0, 0,
        7, 5, 0x82, 2, 0, 2, 0,  7, 5, 0x02, 2, 0, 2, 0,  7, 5, 0x83, 1, 0xc0, 0, 1,  7, 5, 0x01, 3, 8, 0, 1,
        9, 2, 25, 0, 1, 2, 0, 0x80, 50,  9, 4, 0, 0, 1, 0xff, 0, 0, 0,
        7, 5, 0x85, 3, 8, 0, 1,
    };
    std::memcpy(d + 18, configs, sizeof configs);
    std::memcpy(data.data() + 65558, "Stick", 6);
    return data;
}

class DriverTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.setLong("/Transport/PingInterval", 1);
        ASSERT_TRUE(server.start());
        recorder = std::make_unique<BusRecorder>(std::initializer_list<int>{
            ID_CONNECTION_CHANGED, ID_DEVICE_ATTACHED, ID_DEVICE_NOT_ATTACHED});
    }
    void TearDown() override
    {
        driverHolder = nullptr;
        driver.reset();
        manager.reset();
        wxTheApp->ProcessPendingEvents();
        recorder.reset();
        server.stop();
    }

    LinuxDriverOptions options()
    {
        LinuxDriverOptions o = vhci.options();
        o.kernelRelease = kernelRelease;
        return o;
    }

    // Manager, one logged-in connection (id 1), started driver.
    void connect()
    {
        manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
        driver = std::make_unique<LinuxClientDriver>(&app, manager.get(), &trace, vhci.ports(), options());
        ASSERT_TRUE(driver->start());
        driverHolder = driver.get();
        auto transport = std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", server.port(), false);
        postFoundServer(std::move(transport), "S");
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (const ConnectionEvent& e : recorder->payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
                    if (e.state == 3)
                        return true;
                return false;
            },
            5s));
    }

    // This client's use request for the device, which the test's server
    // leaves for the test to answer.
    void askUse(uint32_t address)
    {
        server.setHandler(MSG_USE_DEVICE, [](const SimMessage&) {});
        auto asked = [&] {
            size_t n = 0;
            for (const auto& r : server.received())
                n += r.message.type == MSG_USE_DEVICE && r.message.address == address ? 1 : 0;
            return n;
        };
        const size_t before = asked();
        eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(address, 1));
        EXPECT_TRUE(pumpUntil([&] { return asked() > before; }, 5s));
    }

    KernelEnd& bind(uint32_t address, uint8_t speedCode = 2)
    {
        size_t before = kernelCount();
        askUse(address);
        SimMessage ack(MSG_BIND_ACK, address);
        ack.data = bindAckData(speedCode);
        EXPECT_TRUE(server.sendMessage(ack));
        EXPECT_TRUE(pumpUntil([&] { return kernelCount() > before && driver->boundDeviceCount() > before; }, 5s));
        return vhci.lastAttached();
    }
    size_t kernelCount() { return vhci.attachedCount(); }

    // The server's emulated device at DEVICE_A, used and attached, with its
    // configuration set.
    KernelEnd* useEmulated(std::shared_ptr<simserver::SimUsbDevice> usb)
    {
        simserver::SimDevice report;
        report.address = DEVICE_A;
        server.addEmulatedDevice(report, std::move(usb));
        connect();
        eventbus::postPayload(ID_PERFORM_USE_DEVICE, DeviceOrderRig::order(DEVICE_A, 1));
        if (!pumpUntil([&] { return kernelCount() > 0 && driver->boundDeviceCount() > 0; }, 5s))
            return nullptr;
        KernelEnd& k = vhci.lastAttached();
        if (!k.write(submitHeader(1, static_cast<uint8_t>(k.devid), USBIP_DIR_OUT, 0, 0, {0x00, 9, 1, 0, 0, 0, 0, 0})))
            return nullptr;
        auto ret = k.readHeader();
        return ret && ret->seqnum == 1 && ret->status() == 0 ? &k : nullptr;
    }

    // Answers transfer requests like a device would: control with
    // `controlStatus` and, for IN, `controlData`; bulk and interrupt IN with
    // counting bytes of the length asked, OUT with its length.
    void serveTransfers()
    {
        server.setHandler(MSG_CONTROL_TRANSFER, [this](const SimMessage& m) {
            SimMessage a(MSG_CONTROL_TRANSFER_ACK, m.address);
            a.requestHandle = m.requestHandle;
            a.data.assign(m.data.begin() + 8, m.data.begin() + 16);  // setup echo
            Bytes b;
            b.le32(static_cast<uint32_t>(controlStatus.load()));
            if (m.data[8] & 0x80)
                b.le32(static_cast<uint32_t>(controlData.size())).raw(controlData);
            else
                b.le32(static_cast<uint32_t>(m.data.size() - 16));
            a.data.insert(a.data.end(), b.get().begin(), b.get().end());
            server.sendMessage(a);
        });
        server.setHandler(MSG_BULK_INT_TRANSFER, [this](const SimMessage& m) {
            if (!answerBulk)
                return;
            SimMessage a(MSG_BULK_INT_TRANSFER_ACK, m.address);
            a.requestHandle = m.requestHandle;
            const uint32_t length = le::get32(m.data.data() + 9);
            if (m.data[0] & 0x80) {
                Bytes b;
                b.le32(length).raw(counting(length));
                a.data = b.get();
            } else {
                Bytes b;
                b.le32(static_cast<uint32_t>(m.data.size() - 13));
                a.data = b.get();
            }
            server.sendMessage(a);
        });
    }

    FakeApplication app;
    FakeVhci vhci;
    SysFixture& sys = vhci.sys();
    SimServer server;
    std::atomic<bool> trace{false};
    std::string kernelRelease = "6.1.0-test";
    DriverHolder driverHolder{nullptr};
    std::unique_ptr<BusRecorder> recorder;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<LinuxClientDriver> driver;

    std::vector<uint8_t> controlData = counting(18, 0x40);
    std::atomic<int32_t> controlStatus{0};
    std::atomic<bool> answerBulk{true};
};

}  // namespace

TEST_F(DriverTest, AttachGivesTheKernelAHighSpeedPortAndASlot)
{
    connect();
    KernelEnd& k = bind(DEVICE_A);
    EXPECT_EQ(k.port, 0);
    EXPECT_EQ(k.devid, 4u);
    EXPECT_EQ(k.speed, 3u);
    EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);
    EXPECT_TRUE(pumpUntil([&] { return recorder->count(ID_DEVICE_ATTACHED) == 1; }, 3s));
    EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);
}

TEST_F(DriverTest, TransfersGoToTheServerAndAnswersBackToTheKernel)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    // SET_ADDRESS: answered here, the server never sees it.
    ASSERT_TRUE(k.write(submitHeader(1, slot, USBIP_DIR_OUT, 0, 0, {0x00, 5, 3, 0, 0, 0, 0, 0})));
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_SUBMIT);
    EXPECT_EQ(ret->seqnum, 1u);
    EXPECT_EQ(ret->status(), 0);
    EXPECT_EQ(ret->actualLength(), 0);

    // GET_DESCRIPTOR(device).
    ASSERT_TRUE(k.write(submitHeader(2, slot, USBIP_DIR_IN, 0, 18, {0x80, 6, 0, 1, 0, 0, 18, 0})));
    auto control = server.waitForMessage(MSG_CONTROL_TRANSFER, 3s);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->message.data.size() + 33, 49u);
    EXPECT_EQ(control->message.requestHandle, 2u);
    EXPECT_EQ(control->message.address, DEVICE_A);
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 2u);
    EXPECT_EQ(ret->devid, k.devid);
    EXPECT_EQ(ret->actualLength(), 18);
    EXPECT_EQ(k.read(18), controlData);

    // Bulk IN of 512 on endpoint 2, then OUT of 64.
    ASSERT_TRUE(k.write(submitHeader(3, slot, USBIP_DIR_IN, 2, 512)));
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 3u);
    EXPECT_EQ(ret->direction, USBIP_DIR_IN);
    EXPECT_EQ(ret->ep, 2u);
    EXPECT_EQ(ret->status(), 0);
    ASSERT_EQ(ret->actualLength(), 512);
    EXPECT_EQ(k.read(512), counting(512));

    ASSERT_TRUE(k.write(submitHeader(4, slot, USBIP_DIR_OUT, 2, 64), counting(64, 7)));
    auto out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);  // the IN one
    out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message.data[0], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(out->message.data.begin() + 13, out->message.data.end()), counting(64, 7));
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 4u);
    EXPECT_EQ(ret->actualLength(), 64);

    // SET_ADDRESS never reached the server.
    EXPECT_FALSE(server.waitForMessage(MSG_CONTROL_TRANSFER, 100ms));
}

// The kernel's stream may hand a request over in pieces, the driver's
// receive waiting between them: each request is still read whole, and the
// next one starts where it ended.
TEST_F(DriverTest, RequestsArrivingInPiecesAreReadWhole)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    const auto header = buildUsbipHeader(submitHeader(5, slot, USBIP_DIR_OUT, 2, 4096));
    std::vector<uint8_t> bytes(header.begin(), header.end());
    const std::vector<uint8_t> payload = counting(4096, 3);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Cuts inside the header, at its end, and inside the data.
    size_t from = 0;
    for (size_t cut : {size_t{20}, kUsbipHeaderSize, size_t{1000}, bytes.size()}) {
        ASSERT_EQ(::send(k.fd.get(), bytes.data() + from, cut - from, MSG_NOSIGNAL), static_cast<ssize_t>(cut - from));
        from = cut;
        std::this_thread::sleep_for(30ms);
    }
    auto out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::vector<uint8_t>(out->message.data.begin() + 13, out->message.data.end()), payload);
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 5u);
    EXPECT_EQ(ret->actualLength(), 4096);

    ASSERT_TRUE(k.write(submitHeader(6, slot, USBIP_DIR_IN, 2, 64)));
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 6u);
    ASSERT_EQ(ret->actualLength(), 64);
    EXPECT_EQ(k.read(64), counting(64));
}

TEST_F(DriverTest, UnlinkCancelsAndTheLateAnswerNeverReachesTheKernel)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    answerBulk = false;
    ASSERT_TRUE(k.write(submitHeader(10, slot, USBIP_DIR_IN, 2, 512)));
    auto held = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(held);

    ASSERT_TRUE(k.write(unlinkHeader(11, slot, 10)));
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_UNLINK);
    EXPECT_EQ(ret->seqnum, 11u);
    EXPECT_EQ(ret->status(), -104);
    EXPECT_EQ(ret->direction, USBIP_DIR_IN);
    EXPECT_EQ(ret->ep, 2u);
    auto cancel = server.waitForMessage(MSG_CANCEL_ENDPOINT, 3s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->message.address, DEVICE_A);
    EXPECT_EQ(le::get32(cancel->message.data.data()), 0x82u);

    // The late answer, then an answered request: the kernel sees only the second.
    SimMessage late(MSG_BULK_INT_TRANSFER_ACK, DEVICE_A);
    late.requestHandle = 10;
    late.data = Bytes().le32(512).raw(counting(512)).get();
    ASSERT_TRUE(server.sendMessage(late));
    answerBulk = true;
    ASSERT_TRUE(k.write(submitHeader(12, slot, USBIP_DIR_IN, 2, 16)));
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_SUBMIT);
    EXPECT_EQ(ret->seqnum, 12u);
    EXPECT_EQ(ret->actualLength(), 16);
    EXPECT_EQ(k.read(16), counting(16));

    // Unlinking an answered request gives nothing at all.
    ASSERT_TRUE(k.write(unlinkHeader(13, slot, 12)));
    EXPECT_FALSE(k.readHeader(200ms));
}

// The server cancels a whole endpoint, ending every write queued there; the
// kernel unlinked two of six. The other four are sent again in their order
// and complete; the unlinked ones end unlinked (or, when their unlink came
// late, complete). Every completed write's bytes reach the device once, in
// order.
TEST_F(DriverTest, UnlinkingQueuedWritesLeavesTheOthersToComplete)
{
    auto loopback = std::make_shared<simserver::SimLoopbackDevice>("QZCL00000005");
    loopback->holdBulkOutUntilCancel();
    KernelEnd* end = useEmulated(loopback);
    ASSERT_TRUE(end);
    KernelEnd& k = *end;
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    std::map<uint32_t, std::vector<uint8_t>> written;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t seqnum = 10 + i;
        written[seqnum] = counting(100 + i, static_cast<uint8_t>(0x30 * i));
        ASSERT_TRUE(k.write(submitHeader(seqnum, slot, USBIP_DIR_OUT, 1, 100 + static_cast<int32_t>(i)),
                            written[seqnum]));
    }
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s)) << i;
    // The server reads nothing until both unlinks are answered, so the
    // second one always finds its request held by the first one's cancel
    // (otherwise the request may be sent again and taken by the device
    // before the second unlink is read).
    server.setStalled(true);
    const std::map<uint32_t, uint32_t> unlinks = {{20, 12}, {21, 14}};  // unlink seqnum -> request
    for (const auto& u : unlinks)
        ASSERT_TRUE(k.write(unlinkHeader(u.first, slot, u.second)));

    // One answer for each request: RET_SUBMIT, or RET_UNLINK for an unlinked one.
    std::vector<uint8_t> expected;
    std::map<uint32_t, int32_t> completed;
    for (int i = 0; i < 6; ++i) {
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << i;
        if (ret->command == USBIP_RET_UNLINK) {
            ASSERT_TRUE(unlinks.count(ret->seqnum)) << ret->seqnum;
            EXPECT_EQ(ret->status(), -104);
            completed[unlinks.at(ret->seqnum)] = -104;
            if (completed.size() == unlinks.size())
                server.setStalled(false);
            continue;
        }
        ASSERT_EQ(ret->command, USBIP_RET_SUBMIT);
        ASSERT_TRUE(written.count(ret->seqnum)) << ret->seqnum;
        EXPECT_EQ(ret->status(), 0) << ret->seqnum;
        EXPECT_EQ(ret->actualLength(), static_cast<int32_t>(written[ret->seqnum].size())) << ret->seqnum;
        completed[ret->seqnum] = ret->status();
    }
    ASSERT_EQ(completed.size(), 6u);
    for (const auto& c : completed)
        if (c.second == 0)
            expected.insert(expected.end(), written[c.first].begin(), written[c.first].end());
    for (uint32_t seqnum : {10u, 11u, 13u, 15u})
        EXPECT_EQ(completed[seqnum], 0) << seqnum;

    // What the device took, read back.
    ASSERT_TRUE(k.write(submitHeader(30, slot, USBIP_DIR_IN, 1, 4096)));
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 30u);
    ASSERT_EQ(ret->actualLength(), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(k.read(expected.size()), expected);
    EXPECT_FALSE(k.readHeader(100ms));
}

namespace {
// A bulk IN answer of `length` bytes counting from `seed`, or the server's
// "cancelled without data" when `length` is negative.
SimMessage bulkInAnswer(uint32_t address, uint32_t handle, int32_t length, uint8_t seed)
{
    SimMessage a(MSG_BULK_INT_TRANSFER_ACK, address);
    a.requestHandle = handle;
    if (length < 0)
        a.data = Bytes().le32(static_cast<uint32_t>(-ECONNRESET)).get();
    else
        a.data = Bytes().le32(static_cast<uint32_t>(length)).raw(counting(static_cast<size_t>(length), seed)).get();
    return a;
}
}  // namespace

// Each stream is made for one bind: a request naming another device's slot
// goes nowhere, and neither stream takes the other's answers.
TEST_F(DriverTest, AStreamDrivesOnlyTheDeviceItWasMadeFor)
{
    serveTransfers();
    connect();
    KernelEnd& a = bind(DEVICE_A);
    KernelEnd& b = bind(DEVICE_B);
    const uint8_t slotA = static_cast<uint8_t>(a.devid);
    const uint8_t slotB = static_cast<uint8_t>(b.devid);

    ASSERT_TRUE(a.write(submitHeader(7, slotB, USBIP_DIR_OUT, 2, 24), counting(24, 1)));
    EXPECT_FALSE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 300ms));

    struct Case {
        KernelEnd* end;
        uint8_t slot;
        uint32_t seqnum;
        uint32_t address;
    };
    for (const Case& c : {Case{&b, slotB, 8, DEVICE_B}, Case{&a, slotA, 9, DEVICE_A}}) {
        SCOPED_TRACE(c.seqnum);
        ASSERT_TRUE(c.end->write(submitHeader(c.seqnum, c.slot, USBIP_DIR_OUT, 2, 24), counting(24, 2)));
        auto out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->message.address, c.address);
        auto ret = c.end->readHeader();
        ASSERT_TRUE(ret);
        EXPECT_EQ(ret->seqnum, c.seqnum);
        EXPECT_EQ(ret->actualLength(), 24);
    }
    EXPECT_FALSE(a.readHeader(100ms));
}

// The kernel numbers requests per host controller, so two attached devices
// send the same seqnums at once. Answers, unlinks and the requests sent again
// after a cancel each stay with the device they belong to.
TEST_F(DriverTest, TwoDevicesWithTheSameSeqnumsKeepTheirOwnRequests)
{
    serveTransfers();
    answerBulk = false;
    connect();
    KernelEnd& a = bind(DEVICE_A);
    KernelEnd& b = bind(DEVICE_B);
    const uint8_t slotA = static_cast<uint8_t>(a.devid);
    const std::map<uint32_t, KernelEnd*> ends = {{DEVICE_A, &a}, {DEVICE_B, &b}};
    // Each device's data has its own length and bytes.
    auto lengthOf = [](uint32_t address) { return address == DEVICE_A ? 16 : 48; };
    auto seedOf = [](uint32_t address) { return static_cast<uint8_t>(address * 0x11); };

    // Both requests are with the server before either is answered.
    auto sendBoth = [&](uint32_t seqnum) {
        for (const auto& e : ends)
            EXPECT_TRUE(e.second->write(submitHeader(seqnum, static_cast<uint8_t>(e.second->devid), USBIP_DIR_IN, 2,
                                                     lengthOf(e.first))));
        std::set<uint32_t> seen;
        for (int i = 0; i < 2; ++i) {
            auto m = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
            if (!m)
                return false;
            EXPECT_EQ(m->message.requestHandle, seqnum);
            seen.insert(m->message.address);
        }
        return seen == std::set<uint32_t>{DEVICE_A, DEVICE_B};
    };
    auto expectAnswer = [&](uint32_t address, uint32_t seqnum) {
        KernelEnd& k = *ends.at(address);
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << address << " " << seqnum;
        EXPECT_EQ(ret->command, USBIP_RET_SUBMIT) << address;
        EXPECT_EQ(ret->seqnum, seqnum) << address;
        EXPECT_EQ(ret->devid, k.devid) << address;
        ASSERT_EQ(ret->actualLength(), lengthOf(address)) << address;
        EXPECT_EQ(k.read(static_cast<size_t>(lengthOf(address))),
                  counting(static_cast<size_t>(lengthOf(address)), seedOf(address)))
            << address;
    };

    // Answers, the second device's first.
    ASSERT_TRUE(sendBoth(7));
    for (uint32_t address : {DEVICE_B, DEVICE_A})
        ASSERT_TRUE(server.sendMessage(bulkInAnswer(address, 7, lengthOf(address), seedOf(address))));
    expectAnswer(DEVICE_A, 7);
    expectAnswer(DEVICE_B, 7);

    // An unlink on A ends A's request only: B's is still answered, A's late
    // answer reaches no one.
    ASSERT_TRUE(sendBoth(8));
    ASSERT_TRUE(a.write(unlinkHeader(9, slotA, 8)));
    auto ret = a.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_UNLINK);
    EXPECT_EQ(ret->seqnum, 9u);
    auto cancel = server.waitForMessage(MSG_CANCEL_ENDPOINT, 3s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->message.address, DEVICE_A);
    ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_A, 8, lengthOf(DEVICE_A), seedOf(DEVICE_A))));
    ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_B, 8, lengthOf(DEVICE_B), seedOf(DEVICE_B))));
    expectAnswer(DEVICE_B, 8);

    // Two requests on each device's endpoint; A unlinks its first. The
    // server's cancel ends A's second without data, which goes again; B's
    // same seqnums are answered once each, to B.
    ASSERT_TRUE(sendBoth(10));
    ASSERT_TRUE(sendBoth(11));
    ASSERT_TRUE(a.write(unlinkHeader(12, slotA, 10)));
    ret = a.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_UNLINK);
    EXPECT_EQ(ret->seqnum, 12u);
    ASSERT_TRUE(server.waitForMessage(MSG_CANCEL_ENDPOINT, 3s));
    ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_A, 10, -1, 0)));
    ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_A, 11, -1, 0)));
    auto again = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message.address, DEVICE_A);
    EXPECT_EQ(again->message.requestHandle, 11u);
    for (uint32_t seqnum : {10u, 11u})
        ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_B, seqnum, lengthOf(DEVICE_B), seedOf(DEVICE_B))));
    expectAnswer(DEVICE_B, 10);
    expectAnswer(DEVICE_B, 11);
    ASSERT_TRUE(server.sendMessage(bulkInAnswer(DEVICE_A, 11, lengthOf(DEVICE_A), seedOf(DEVICE_A))));
    expectAnswer(DEVICE_A, 11);

    // Nothing else reached either device.
    EXPECT_FALSE(a.readHeader(100ms));
    EXPECT_FALSE(b.readHeader(100ms));
    EXPECT_FALSE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 100ms));
}

namespace {
// Until the driver's bytes have reached the kernel's end.
bool readable(const KernelEnd& k)
{
    pollfd p{k.fd.get(), POLLIN, 0};
    return poll(&p, 1, 3000) == 1;
}

UsbipHeader isoOutHeader(uint32_t seqnum, uint8_t slot)
{
    UsbipHeader h = submitHeader(seqnum, slot, USBIP_DIR_OUT, 1, 100);
    h.numberOfPackets = 1;
    return h;
}
}  // namespace

// The kernel's stream ending inside a piece: the log says which piece.
TEST_F(DriverTest, KernelStreamEndingMidPieceIsNamed)
{
    connect();
    LogCapture log;
    struct Case {
        const char* text;
        std::function<void(KernelEnd&)> provoke;
    } cases[] = {
        {"Received partial usbip header, error 0 (Success)",
         [](KernelEnd& k) {
             const std::vector<uint8_t> part(20, 0);
             ASSERT_EQ(write(k.fd.get(), part.data(), part.size()), 20);
             k.fd.reset();
         }},
        {"Received partial usbip (iso out) data, error 0 (Success)",
         [](KernelEnd& k) {
             ASSERT_TRUE(k.write(isoOutHeader(1, static_cast<uint8_t>(k.devid)), counting(10)));
             shutdown(k.fd.get(), SHUT_WR);
         }},
        // Closing with the driver's answer unread resets the stream.
        {"Receive submit usbip (iso out) data failed, error 104 (Connection reset by peer)",
         [](KernelEnd& k) {
             const uint8_t slot = static_cast<uint8_t>(k.devid);
             ASSERT_TRUE(k.write(submitHeader(1, slot, USBIP_DIR_OUT, 0, 0, {0x00, 5, 3, 0, 0, 0, 0, 0})));
             ASSERT_TRUE(readable(k));
             // No data: a reset is only reported when nothing of the read had come.
             ASSERT_TRUE(k.write(isoOutHeader(2, slot)));
             k.fd.reset();
         }},
    };
    uint32_t address = DEVICE_A;
    for (const Case& c : cases) {
        KernelEnd& k = bind(address++);
        c.provoke(k);
        EXPECT_TRUE(pumpUntil([&] { return log.contains(c.text); }, 3s)) << c.text;
    }
    for (const std::string& text : log.texts())
        EXPECT_EQ(text.find("Received partial usbip out data"), std::string::npos) << text;
}

// Answers to a kernel that stopped reading: each failure names what was
// being sent. A cancelled request still reaches the server.
TEST_F(DriverTest, SendsToAKernelThatStoppedReadingAreNamed)
{
    serveTransfers();
    connect();
    LogCapture log;

    KernelEnd& big = bind(DEVICE_A);
    // More than the socket holds: the send stops inside the data.
    ASSERT_TRUE(big.write(submitHeader(1, static_cast<uint8_t>(big.devid), USBIP_DIR_IN, 2, 1 << 20)));
    ASSERT_TRUE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s));
    ASSERT_TRUE(readable(big));
    shutdown(big.fd.get(), SHUT_RD);
    EXPECT_TRUE(pumpUntil([&] { return log.contains("Failed to send entire retSubmit IN data, error 32 (Broken pipe)"); },
                          5s));

    KernelEnd& k = bind(DEVICE_B);
    const uint8_t slot = static_cast<uint8_t>(k.devid);
    shutdown(k.fd.get(), SHUT_RD);
    ASSERT_TRUE(k.write(submitHeader(1, slot, USBIP_DIR_IN, 2, 16)));
    EXPECT_TRUE(pumpUntil([&] { return log.contains("Send RET_SUBMIT to vhci_hcd failed, error 32 (Broken pipe)"); },
                          3s));

    answerBulk = false;
    ASSERT_TRUE(k.write(submitHeader(2, slot, USBIP_DIR_IN, 2, 16)));
    ASSERT_TRUE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s));
    ASSERT_TRUE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s));
    ASSERT_TRUE(k.write(unlinkHeader(3, slot, 2)));
    EXPECT_TRUE(server.waitForMessage(MSG_CANCEL_ENDPOINT, 3s));
    EXPECT_TRUE(pumpUntil(
        [&] { return log.contains("Send manual RET_UNLINK to vhci_hcd (second) failed, error 32 (Broken pipe)"); },
        3s));

    ASSERT_TRUE(k.write(submitHeader(4, slot, USBIP_DIR_OUT, 0, 0, {0x00, 5, 3, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(pumpUntil(
        [&] { return log.contains("Sending manual ret_submit for SET_ADDRESS, error 32 (Broken pipe)"); }, 3s));
}

TEST_F(DriverTest, AnswersNeverReadPastWhatTheyHold)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> data;  // after the header
    } cases[] = {
        {"bulk claims 512, holds 100", MSG_BULK_INT_TRANSFER_ACK, Bytes().le32(512).raw(counting(100)).get()},
        {"bulk holds no result", MSG_BULK_INT_TRANSFER_ACK, {1, 2}},
        {"control claims 64, holds 4", MSG_CONTROL_TRANSFER_ACK,
         Bytes().zeros(8).le32(0).le32(64).raw(counting(4)).get()},
    };
    uint32_t seq = 20;
    for (const Case& c : cases) {
        answerBulk = false;
        server.setHandler(MSG_CONTROL_TRANSFER, {});
        if (c.type == MSG_CONTROL_TRANSFER_ACK) {
            ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_IN, 0, 64, {0x80, 6, 0, 2, 0, 0, 64, 0})));
        } else {
            ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_IN, 2, 512)));
        }
        SimMessage a(c.type, DEVICE_A);
        a.requestHandle = seq;
        a.data = c.data;
        ASSERT_TRUE(server.waitForMessage(c.type == MSG_CONTROL_TRANSFER_ACK ? MSG_CONTROL_TRANSFER
                                                                               : MSG_BULK_INT_TRANSFER,
                                          3s))
            << c.what;
        ASSERT_TRUE(server.sendMessage(a));
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << c.what;
        EXPECT_EQ(ret->seqnum, seq) << c.what;
        const size_t held = c.data.size();
        ASSERT_GE(ret->actualLength(), 0) << c.what;
        EXPECT_LE(static_cast<size_t>(ret->actualLength()), held) << c.what;
        if (ret->actualLength() > 0) {
            ASSERT_TRUE(k.read(static_cast<size_t>(ret->actualLength()))) << c.what;
        }
        ++seq;
    }
    // The stream is still in step: the next answer starts with its header.
    answerBulk = true;
    ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_IN, 2, 8)));
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, seq);
    EXPECT_EQ(ret->actualLength(), 8);
}

TEST_F(DriverTest, ClosedConnectionDetachesItsDevicesThenFreesItsSlots)
{
    connect();
    KernelEnd& a = bind(DEVICE_A);
    KernelEnd& b = bind(DEVICE_B);
    EXPECT_EQ(a.devid, 4u);
    EXPECT_EQ(b.devid, 5u);
    const std::vector<int> ports = {a.port, b.port};

    eventbus::post(ID_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return driver->boundDeviceCount() == 0; }, 5s));
    ASSERT_TRUE(pumpUntil(
        [&] { return vhci.detachedPorts().size() == 2; },
        3s));
    std::vector<int> detached = vhci.detachedPorts();
    std::sort(detached.begin(), detached.end());
    EXPECT_EQ(detached, ports);
    // Slot clear comes after the detaches: a new key of that connection
    // takes the first slot again.
    EXPECT_TRUE(pumpUntil([&] { return driver->compressAddress(1, 99) == 4; }, 3s));
    EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);
}

// A server that binds and unbinds one device after another keeps no slot
// once each is unbound: a device bound after more of them than there are
// slots still gets one, so the kernel's requests reach its server.
TEST_F(DriverTest, AnUnboundDeviceGivesItsSlotBack)
{
    connect();
    const unsigned rounds = SlotTable::kLastSlot - SlotTable::kFirstSlot + 2;
    for (unsigned i = 0; i < rounds; ++i) {
        const uint32_t address = 1000 + i;
        askUse(address);
        SimMessage ack(MSG_BIND_ACK, address);
        ack.data = bindAckData(2);
        ASSERT_TRUE(server.sendMessage(ack));
        ASSERT_TRUE(pumpUntil([&] { return kernelCount() == i + 1 && driver->boundDeviceCount() == 1; }, 5s))
            << "round " << i;
        ASSERT_EQ(vhci.lastAttached().devid & 0xff, SlotTable::kFirstSlot) << "round " << i;
        SimMessage unbind(MSG_UNBIND_ACK, address);
        unbind.data = {0, 0, 0, 0};
        ASSERT_TRUE(server.sendMessage(unbind));
        ASSERT_TRUE(pumpUntil([&] { return driver->boundDeviceCount() == 0; }, 5s)) << "round " << i;
    }
    EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);
}

// A server that binds a device this client has attached once more, whole
// or cut short: the first attachment keeps its port and its stream, no
// second port is taken and the device is not given back.
TEST_F(DriverTest, ASecondBindOfAnAttachedDeviceAttachesNothing)
{
    serveTransfers();
    connect();
    struct Case {
        const char* what;
        size_t dataLength;
    } cases[] = {
        {"whole", 65567},
        {"too short", 64000},
    };
    uint32_t address = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t device = address++;
        const uint32_t next = address++;
        const size_t before = kernelCount();
        KernelEnd& a = bind(device);
        askUse(device);
        SimMessage again(MSG_BIND_ACK, device);
        again.data = bindAckData(2);
        again.data.resize(c.dataLength);
        ASSERT_TRUE(server.sendMessage(again));
        // Handled in order: once the next device is attached, the second bind was too.
        KernelEnd& b = bind(next);
        EXPECT_EQ(kernelCount(), before + 2);
        EXPECT_EQ(driver->boundDeviceCount(), before + 2);
        EXPECT_NE(a.port, b.port);
        EXPECT_TRUE(vhci.detachedPorts().empty());
        EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);

        // The first attachment still carries the device's transfers.
        ASSERT_TRUE(a.write(submitHeader(1, static_cast<uint8_t>(a.devid), USBIP_DIR_IN, 0, 18,
                                         {0x80, 6, 0, 1, 0, 0, 18, 0})));
        auto ret = a.readHeader();
        ASSERT_TRUE(ret);
        EXPECT_EQ(ret->seqnum, 1u);
        EXPECT_EQ(ret->status(), 0);
        EXPECT_EQ(a.read(18), controlData);
    }
}

TEST_F(DriverTest, StopEndsEveryThreadEvenWhenADetachFails)
{
    connect();
    KernelEnd& a = bind(DEVICE_A);
    KernelEnd& b = bind(DEVICE_B);
    vhci.setDetachSucceeds(false);  // the kernel keeps both streams open

    // Bound after the manager, so it sees the request the manager takes.
    BusRecorder stops({ID_STOP_CONNECTION_MANAGER, ID_APP_CLEANUP});
    const auto started = std::chrono::steady_clock::now();
    eventbus::post(ID_STOP_CLIENT_DRIVER);
    wxTheApp->ProcessPendingEvents();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(driver->boundDeviceCount(), 0u);
    EXPECT_EQ(vhci.detachedPorts().size(), 2u);
    EXPECT_TRUE(a.sawEnd(1s));
    EXPECT_TRUE(b.sawEnd(1s));
    // The shut-down goes on through the connections to the cleanup.
    EXPECT_EQ(stops.count(ID_STOP_CONNECTION_MANAGER), 1u);
    EXPECT_TRUE(pumpUntil([&] { return stops.count(ID_APP_CLEANUP) == 1; }, 5s));
    driverHolder = nullptr;
    driver.reset();
}

TEST_F(DriverTest, BindsThatCannotAttachReleaseTheDevice)
{
    connect();
    struct Case {
        const char* what;
        size_t dataLength;
        bool portsFree;
    } cases[] = {
        {"bind message too short", 64000, true},
        {"no free port", 65567, false},
    };
    for (const Case& c : cases) {
        recorder->clear();
        std::string status = STATUS_HEADING;
        for (int p = 0; p < 8; ++p)
            status += statusLine("hs", p, c.portsFree ? 4 : 6);
        sys.write("status", status);
        askUse(DEVICE_A);
        SimMessage ack(MSG_BIND_ACK, DEVICE_A);
        ack.data = bindAckData(2);
        ack.data.resize(c.dataLength);
        ASSERT_TRUE(server.sendMessage(ack));
        ASSERT_TRUE(pumpUntil([&] { return recorder->count(ID_DEVICE_NOT_ATTACHED) == 1; }, 3s)) << c.what;
        // The use request fails now, not at the end of its wait.
        auto failed = recorder->payloads<QualifiedAddressPayload>(ID_DEVICE_NOT_ATTACHED);
        ASSERT_EQ(failed.size(), 1u) << c.what;
        EXPECT_EQ(failed[0].address, DEVICE_A);
        EXPECT_EQ(failed[0].connectionId, 1);
        EXPECT_EQ(recorder->count(ID_DEVICE_ATTACHED), 0u) << c.what;
        EXPECT_EQ(driver->boundDeviceCount(), 0u) << c.what;
        EXPECT_EQ(kernelCount(), 0u) << c.what;
    }
}

TEST_F(DriverTest, LocalAckWithTheConnectionGoneCarriesNoDevice)
{
    app.setBool("/General/OptimizeIso", true);
    struct Probe : LinuxClientDriver {
        using LinuxClientDriver::LinuxClientDriver;
        DriverQueueEntry take() { return driverTxBlockingTake(); }
    };
    manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
    // Not started: the test takes from the queue.
    Probe probe(&app, manager.get(), &trace, vhci.ports(), options());
    EXPECT_TRUE(probe.optimizeIsoEnabled());
    MessagePtr cancel = messageOf(Bytes().header(MSG_CANCEL_ENDPOINT, 0, 0, DEVICE_A, 4).le32(0x82).get());
    probe.handleDriverRxMsg(std::move(cancel), 9);
    auto entry = probe.take();
    ASSERT_TRUE(entry.message);
    EXPECT_EQ(entry.connectionId, 9);
    EXPECT_EQ(entry.message->type(), MSG_CANCEL_ENDPOINT_ACK);
    EXPECT_EQ(entry.message->address(), DEVICE_A);
    EXPECT_EQ(static_cast<int32_t>(le::get32(entry.message->data())), -19);
}

TEST_F(DriverTest, DebugLevelSetsTheSnoopFile)
{
    manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
    driver = std::make_unique<LinuxClientDriver>(&app, manager.get(), &trace, vhci.ports(), options());
    ASSERT_TRUE(driver->start());
    for (auto [level, expected] : {std::pair<int, const char*>{1, "Y\n"}, {0, "N\n"}}) {
        driver->setDriverDebugLevel(level, "marker\"; rm -rf /tmp/x; echo \"");
        EXPECT_EQ(sys.read("/sys/module/usbcore/parameters/usbfs_snoop"), expected);
    }
}

TEST_F(DriverTest, ClearEndpointHaltBecomesTheServersClearHalt)
{
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    struct Case {
        uint8_t endpoint;
        int32_t status;
    } cases[] = {{0x82, 0}, {0x02, -32}};
    uint32_t seq = 70;
    for (const Case& c : cases) {
        ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_OUT, 0, 0, {0x02, 1, 0, 0, c.endpoint, 0, 0, 0})));
        auto request = server.waitForMessage(MSG_CLEAR_HALT, 3s);
        ASSERT_TRUE(request) << int(c.endpoint);
        const SimMessage& m = request->message;
        EXPECT_EQ(m.requestHandle, seq);
        EXPECT_EQ(m.address, DEVICE_A);
        EXPECT_EQ(m.timeoutMs, 0u);
        ASSERT_EQ(m.data.size(), 4u);
        EXPECT_EQ(le::get32(m.data.data()), c.endpoint);

        SimMessage ack(MSG_CLEAR_HALT_ACK, DEVICE_A);
        ack.requestHandle = seq;
        ack.data = Bytes().le32(static_cast<uint32_t>(c.status)).get();
        ASSERT_TRUE(server.sendMessage(ack));
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << int(c.endpoint);
        EXPECT_EQ(ret->command, USBIP_RET_SUBMIT);
        EXPECT_EQ(ret->seqnum, seq);
        EXPECT_EQ(ret->status(), c.status);
        EXPECT_EQ(ret->actualLength(), 0);
        ++seq;
    }
    EXPECT_FALSE(server.waitForMessage(MSG_CONTROL_TRANSFER, 0ms));
}

TEST_F(DriverTest, InterruptOutCarriesItsDataAndEndpointType)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    const std::vector<uint8_t> data = {0xde, 0xad, 0xbe, 0xef};
    UsbipHeader h = submitHeader(60, slot, USBIP_DIR_OUT, 1, 4);
    h.transferFlags = 1;  // short packet not accepted
    ASSERT_TRUE(k.write(h, data));
    auto request = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(request);
    const SimMessage& m = request->message;
    EXPECT_EQ(m.requestHandle, 60u);
    EXPECT_EQ(m.address, DEVICE_A);
    EXPECT_EQ(m.timeoutMs, 3000u);
    ASSERT_EQ(m.data.size(), 17u);
    EXPECT_EQ(le::get32(m.data.data()), 0x01u);
    EXPECT_EQ(m.data[4], 2);
    EXPECT_EQ(le::get32(m.data.data() + 5), 1u);  // interrupt
    EXPECT_EQ(le::get32(m.data.data() + 9), 4u);
    EXPECT_EQ(std::vector<uint8_t>(m.data.begin() + 13, m.data.end()), data);

    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 60u);
    EXPECT_EQ(ret->direction, USBIP_DIR_OUT);
    EXPECT_EQ(ret->ep, 1u);
    EXPECT_EQ(ret->status(), 0);
    EXPECT_EQ(ret->actualLength(), 4);
    // No data follows the answer to an OUT request.
    EXPECT_FALSE(k.read(1, 100ms));
}

// Requests are handled in stream order, so when the answer to a later
// request arrives first, an earlier one was dropped rather than forwarded.
TEST_F(DriverTest, SetConfigurationSwitchesTheEndpointsLookedUp)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);
    const std::array<uint8_t, 8> setConfiguration2 = {0x00, 9, 2, 0, 0, 0, 0, 0};
    auto expectAnswer = [&](uint32_t seq, int32_t status, int32_t length) {
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << seq;
        EXPECT_EQ(ret->seqnum, seq);
        EXPECT_EQ(ret->status(), status) << seq;
        EXPECT_EQ(ret->actualLength(), length) << seq;
    };

    // Endpoint 0x85 is only in configuration 2.
    ASSERT_TRUE(k.write(submitHeader(1, slot, USBIP_DIR_IN, 5, 8)));
    controlStatus = -32;
    ASSERT_TRUE(k.write(submitHeader(2, slot, USBIP_DIR_OUT, 0, 0, setConfiguration2)));
    expectAnswer(2, -32, 0);

    // A refused switch leaves configuration 1 in force.
    ASSERT_TRUE(k.write(submitHeader(3, slot, USBIP_DIR_IN, 5, 8)));
    controlStatus = 0;
    ASSERT_TRUE(k.write(submitHeader(4, slot, USBIP_DIR_OUT, 0, 0, setConfiguration2)));
    expectAnswer(4, 0, 0);
    EXPECT_FALSE(server.waitForMessage(MSG_BULK_INT_TRANSFER, 0ms));

    // Now 0x82 belongs to no configuration in force, and 0x85 is found.
    ASSERT_TRUE(k.write(submitHeader(5, slot, USBIP_DIR_IN, 2, 8)));
    ASSERT_TRUE(k.write(submitHeader(6, slot, USBIP_DIR_IN, 5, 8)));
    auto request = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message.requestHandle, 6u);
    EXPECT_EQ(le::get32(request->message.data.data()), 0x85u);
    EXPECT_EQ(le::get32(request->message.data.data() + 5), 1u);  // interrupt
    expectAnswer(6, 0, 8);
    EXPECT_EQ(k.read(8), counting(8));
}

namespace {

struct IsoCase {
    const char* name;
    simserver::LoginAckSettings version;
    uint8_t requestType;  // as the server receives it
    uint8_t answerType;   // as the server sends it
};

simserver::LoginAckSettings serverVersion(uint8_t major, uint8_t minor, uint8_t revision)
{
    simserver::LoginAckSettings s;
    s.serverMajor = major;
    s.serverMinor = minor;
    s.serverRevision = revision;
    return s;
}

void PrintTo(const IsoCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverIsoTest : public DriverTest, public testing::WithParamInterface<IsoCase> {};

}  // namespace

// Packets asked for 100, 20 and 64 bytes at the kernel's offsets 0, 128 and
// 256; the device fills 100, 0 and 50. Rebuilt from the compact form, the
// last packet's slot starts at 120, inside where it lay packed (100 to 150),
// so only gathering from the slots gives the kernel the right bytes.
TEST_P(DriverIsoTest, InPacketsReachTheKernelBackToBackWithItsOwnOffsets)
{
    const IsoCase& c = GetParam();
    server.setLoginAck(c.version);
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    const std::vector<UsbipIsoDescriptor> asked = {{0, 100, 0, 0}, {128, 20, 0, 0}, {256, 64, 0, 0}};
    const uint32_t filled[] = {100, 0, 50};
    UsbipHeader h = submitHeader(50, slot, USBIP_DIR_IN, 3, 384);
    h.transferFlags = 2;  // as soon as possible
    h.startFrame = 12;
    h.numberOfPackets = 3;
    ASSERT_TRUE(k.write(h, buildIsoDescriptors(asked)));

    auto request = server.waitForMessage(c.requestType, 3s);
    ASSERT_TRUE(request);
    const std::vector<uint8_t>& r = request->message.data;
    EXPECT_EQ(request->message.requestHandle, 50u);
    ASSERT_EQ(r.size(), 17u + 12 * 3);
    EXPECT_EQ(le::get32(r.data()), 0x83u);
    EXPECT_EQ(r[4], 4);
    EXPECT_EQ(le::get32(r.data() + 5), 384u);
    EXPECT_EQ(le::get32(r.data() + 9), 12u);
    EXPECT_EQ(le::get32(r.data() + 13), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(le::get32(r.data() + 17 + 12 * i), asked[i].length) << i;
        EXPECT_EQ(le::get32(r.data() + 21 + 12 * i), 0u) << i;
        EXPECT_EQ(le::get32(r.data() + 25 + 12 * i), 0u) << i;
    }

    const std::vector<uint8_t> first = counting(100, 0x10);
    const std::vector<uint8_t> last = counting(50, 0xa0);
    SimMessage answer(c.answerType, DEVICE_A);
    answer.requestHandle = 50;
    Bytes b;
    // The compact form leads with the packed size, the other with the result.
    b.le32(c.answerType == MSG_ISO_TRANSFER_COMPACT_ACK ? 150 : 0).le32(1).le32(77);
    for (size_t i = 0; i < 3; ++i)
        b.le32(asked[i].length).le32(filled[i]).le32(0);
    b.raw(first).raw(last);
    answer.data = b.get();
    ASSERT_TRUE(server.sendMessage(answer));

    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_SUBMIT);
    EXPECT_EQ(ret->seqnum, 50u);
    EXPECT_EQ(ret->status(), 0);
    EXPECT_EQ(ret->startFrame, 77);
    EXPECT_EQ(ret->errorCount(), 1);
    ASSERT_EQ(ret->numberOfPackets, 3);
    ASSERT_EQ(ret->actualLength(), 150);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(k.read(150), expected);
    auto back = k.read(3 * kUsbipIsoDescriptorSize);
    ASSERT_TRUE(back);
    auto packets = parseIsoDescriptors(back->data(), back->size(), 3);
    ASSERT_TRUE(packets);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*packets)[i].offset, asked[i].offset) << i;
        EXPECT_EQ((*packets)[i].length, asked[i].length) << i;
        EXPECT_EQ((*packets)[i].actualLength, filled[i]) << i;
        EXPECT_EQ((*packets)[i].status, 0) << i;
    }
    EXPECT_FALSE(k.read(1, 100ms));
}

// The simulated server's loopback device in its isochronous setting: the
// OUT answer carries no data (none at all in the compact form), and the
// packets come back on IN, each at the kernel's own offset.
TEST_P(DriverIsoTest, LoopbackDeviceGivesIsochronousPacketsBack)
{
    const IsoCase& c = GetParam();
    server.setLoginAck(c.version);
    KernelEnd* end = useEmulated(std::make_shared<simserver::SimLoopbackDevice>("QZCL00000005"));
    ASSERT_TRUE(end);
    KernelEnd& k = *end;
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    auto control = [&](uint32_t seqnum, std::array<uint8_t, 8> setup) {
        if (!k.write(submitHeader(seqnum, slot, USBIP_DIR_OUT, 0, 0, setup)))
            return false;
        auto ret = k.readHeader();
        return ret && ret->seqnum == seqnum && ret->status() == 0;
    };
    ASSERT_TRUE(control(2, {0x01, 11, 1, 0, 0, 0, 0, 0}));  // SET_INTERFACE 0, alternate 1

    // Sends the packets' descriptors (and the OUT data) and returns the
    // kernel's view of the answer: packets, then IN data.
    auto transfer = [&](uint32_t seqnum, uint32_t direction, const std::vector<UsbipIsoDescriptor>& asked,
                        const std::vector<uint8_t>& outData, std::vector<UsbipIsoDescriptor>& packets,
                        std::vector<uint8_t>& inData) {
        int32_t total = 0;
        for (const UsbipIsoDescriptor& d : asked)
            total += static_cast<int32_t>(d.length);
        UsbipHeader h = submitHeader(seqnum, slot, direction, 3, total);
        h.transferFlags = 2;  // as soon as possible
        h.numberOfPackets = static_cast<int32_t>(asked.size());
        std::vector<uint8_t> body = outData;
        const std::vector<uint8_t> descriptors = buildIsoDescriptors(asked);
        body.insert(body.end(), descriptors.begin(), descriptors.end());
        ASSERT_TRUE(k.write(h, body));
        auto request = server.waitForMessage(c.requestType, 3s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->message.requestHandle, seqnum);
        auto ret = k.readHeader();
        ASSERT_TRUE(ret);
        EXPECT_EQ(ret->command, USBIP_RET_SUBMIT);
        EXPECT_EQ(ret->seqnum, seqnum);
        EXPECT_EQ(ret->status(), 0);
        ASSERT_EQ(ret->numberOfPackets, static_cast<int32_t>(asked.size()));
        inData.clear();
        if (direction == USBIP_DIR_IN && ret->actualLength() > 0) {
            auto in = k.read(static_cast<size_t>(ret->actualLength()));
            ASSERT_TRUE(in);
            inData = *in;
        }
        auto back = k.read(asked.size() * kUsbipIsoDescriptorSize);
        ASSERT_TRUE(back);
        auto parsed = parseIsoDescriptors(back->data(), back->size(), asked.size());
        ASSERT_TRUE(parsed);
        packets = *parsed;
        uint32_t sum = 0;
        for (size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(packets[i].offset, asked[i].offset) << i;
            EXPECT_EQ(packets[i].length, asked[i].length) << i;
            sum += packets[i].actualLength;
        }
        EXPECT_EQ(ret->actualLength(), static_cast<int32_t>(sum));
        EXPECT_FALSE(k.read(1, 100ms));
    };

    const std::vector<uint32_t> lengths = {100, 1024, 3};
    std::vector<UsbipIsoDescriptor> asked;
    std::vector<uint8_t> written;
    for (uint32_t i = 0; i < lengths.size(); ++i) {
        asked.push_back({static_cast<uint32_t>(written.size()), lengths[i], 0, 0});
        const std::vector<uint8_t> p = counting(lengths[i], static_cast<uint8_t>(0x20 * i + 1));
        written.insert(written.end(), p.begin(), p.end());
    }
    std::vector<UsbipIsoDescriptor> packets;
    std::vector<uint8_t> in;
    ASSERT_NO_FATAL_FAILURE(transfer(3, USBIP_DIR_OUT, asked, written, packets, in));
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(packets[i].actualLength, lengths[i]) << i;
        EXPECT_EQ(packets[i].status, 0) << i;
    }

    // Four reads of 1024; the last finds nothing looped and comes back empty.
    asked.clear();
    for (uint32_t i = 0; i < 4; ++i)
        asked.push_back({1024 * i, 1024, 0, 0});
    ASSERT_NO_FATAL_FAILURE(transfer(4, USBIP_DIR_IN, asked, {}, packets, in));
    EXPECT_EQ(in, written);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packets[i].actualLength, i < 3 ? lengths[i] : 0u) << i;
        EXPECT_EQ(packets[i].status, 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServerVersions, DriverIsoTest,
    testing::Values(IsoCase{"Before3_8", serverVersion(3, 7, 9), MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_ACK},
                    IsoCase{"From3_8", serverVersion(3, 8, 0), MSG_ISO_TRANSFER_COMPACT,
                            MSG_ISO_TRANSFER_COMPACT_ACK}),
    [](const testing::TestParamInfo<IsoCase>& info) { return std::string(info.param.name); });

namespace {

struct SpeedCase {
    const char* name;
    const char* release;
    bool attached;
};

void PrintTo(const SpeedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverSuperSpeedTest : public DriverTest, public testing::WithParamInterface<SpeedCase> {};

}  // namespace

TEST_P(DriverSuperSpeedTest, NeedsAKernelWithSuperSpeedPorts)
{
    const SpeedCase& c = GetParam();
    kernelRelease = c.release;
    BusRecorder shown({ID_SHOW_MESSAGE});
    LogCapture log;
    connect();

    if (c.attached) {
        KernelEnd& k = bind(DEVICE_A, 3);
        EXPECT_EQ(k.port, 8);  // the first "ss" port; "hs" ports 0 to 7 are free too
        EXPECT_EQ(k.speed, 5u);
        EXPECT_EQ(k.devid, 4u);
        EXPECT_EQ(recorder->count(ID_DEVICE_NOT_ATTACHED), 0u);
        EXPECT_EQ(shown.count(ID_SHOW_MESSAGE), 0u);
        return;
    }
    askUse(DEVICE_A);
    SimMessage ack(MSG_BIND_ACK, DEVICE_A);
    ack.data = bindAckData(3);
    ASSERT_TRUE(server.sendMessage(ack));
    ASSERT_TRUE(pumpUntil(
        [&] { return recorder->count(ID_DEVICE_NOT_ATTACHED) == 1 && shown.count(ID_SHOW_MESSAGE) == 1; },
        5s));
    EXPECT_TRUE(log.contains("\"Stick\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux "
                             "kernel 4.13 or later"));
    auto released = recorder->payloads<QualifiedAddressPayload>(ID_DEVICE_NOT_ATTACHED);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].address, DEVICE_A);
    EXPECT_EQ(released[0].connectionId, 1);
    auto boxes = shown.payloads<MessageBoxEvent>(ID_SHOW_MESSAGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "\"Stick\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
                             "using.\nOR use Linux kernel 4.13 or later");
    EXPECT_EQ(boxes[0].style, 260);
    // The device owner gives it back on the notice; the driver sends nothing itself.
    EXPECT_FALSE(server.waitForMessage(MSG_STOP_USING_DEVICE, 300ms));
    EXPECT_EQ(kernelCount(), 0u);
    EXPECT_EQ(driver->boundDeviceCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(KernelReleases, DriverSuperSpeedTest,
                         testing::Values(SpeedCase{"Kernel4_12", "4.12.14-generic", false},
                                         SpeedCase{"Kernel4_13", "4.13.0", true}),
                         [](const testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

namespace {
// A driver that only counts the answers it is given.
struct CountingDriver : ClientDriver {
    using ClientDriver::ClientDriver;
    bool start() override { return true; }
    void stopUsingAllDevices() override {}
    bool isAttached(uint32_t, uint16_t) override { return false; }
    void handleSetDriverDebugLevel(wxThreadEvent&) override {}
    DriverQueueEntry take() { return driverTxBlockingTake(); }
};
}  // namespace

// The main thread makes the driver on first use and flips tracing while a
// protocol handler forwards answers and the driver's threads trace: both are
// published, not raced (the thread checker build sees the difference).
TEST(ProtocolHandlerDriver, ADriverMadeWhileAnswersArriveReceivesThemAndTracingFlips)
{
    FakeApplication app;
    DriverHolder holder{nullptr};
    std::atomic<bool> trace{false};
    Connection connection(&app, &holder, std::make_unique<TCPTransport>(-1, &app, "127.0.0.1", 1, false), 1, "x");
    ProtocolHandler handler(&connection, &holder);
    handler.start();
    CountingDriver driver(&app, nullptr, &trace);
    std::atomic<int> received{0};
    std::thread taker([&] {
        while (driver.take().message)
            ++received;
    });
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread server([&] {
        for (int i = 0; i < 200000 && !done; ++i) {
            handler.queueMsg(allocMessage(MSG_BULK_INT_TRANSFER_ACK, 8));
            driver.handleDriverRxMsg(allocMessage(MSG_DRIVER_NOTICE_6, 0), 1);
        }
    });
    std::this_thread::sleep_for(20ms);
    holder.store(&driver);
    trace = true;
    EXPECT_TRUE(pumpUntil([&] { return received > 0; }, 5s));
    done = true;
    server.join();
    handler.stop();
    driver.driverTxPut(nullptr, 0);
    taker.join();
    handler.unbindHandlers();
    EXPECT_TRUE(log.contains("d->u:06 00"));
}
