// The Linux client driver between a test playing the kernel (over the socket
// handed over at attach) and a simulated server answering transfer requests.
#include "BusRecorder.h"
#include "FakeApplication.h"
#include "FakeVhci.h"
#include "UsbipBytes.h"

#include "core/ConnectionEvent.h"
#include "core/EventIds.h"
#include "discovery/LookupService.h"
#include "link/ConnectionManager.h"
#include "link/LittleEndian.h"
#include "link/MessageTypes.h"
#include "link/TCPTransport.h"
#include "usbip/LinuxClientDriver.h"
#include "usbip/UsbipHeader.h"

#include "SimServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

using namespace std::chrono_literals;
using simserver::SimMessage;
using simserver::SimServer;

namespace {

// Addresses of the two devices on the simulated server, carried in bind acks and transfer
// messages; tests check that requests and cancels reaching the server carry DEVICE_A.
constexpr uint32_t DEVICE_A = 5;
constexpr uint32_t DEVICE_B = 6;

// A configuration with one interface and bulk endpoints 0x82 (IN) and 0x02 (OUT).
std::vector<uint8_t> bindAckData(uint8_t speedCode)
{
    // The full bind ack is 65567 bytes: status at 0, the speed code at 4, the device descriptor
    // from 5 and the configuration straight after it at 23. BindsThatCannotAttachReleaseTheDevice
    // cuts it to 64000 bytes for its short case.
    std::vector<uint8_t> data(65559 + 8, 0);
    le::put32(data.data(), 1);  // status
    data[4] = speedCode;
    uint8_t* d = data.data() + 5;
    const uint8_t device[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
    std::memcpy(d, device, sizeof device);
    const uint8_t config[] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,  9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                              7, 5, 0x82, 2, 0, 2, 0,  7, 5, 0x02, 2, 0, 2, 0};
    std::memcpy(d + 18, config, sizeof config);
    // The name goes in with its terminating zero, so it fills bytes 65558 to 65563 and leaves the
    // last three bytes zero.
    std::memcpy(data.data() + 65558, "Stick", 6);
    return data;
}

// Member order matters: `sys` binds to `vhci.sys()` when the fixture is constructed, so `vhci`
// must be declared before it.
class DriverTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.setLong("/Transport/PingInterval", 1);
        ASSERT_TRUE(server.start());
        // Connection changes let connect() see the login. Stop-using-device requests are what the
        // driver posts when it releases a bound device, and several tests count them.
        recorder = std::make_unique<BusRecorder>(std::initializer_list<int>{
            ID_CONNECTION_CHANGED, ID_PERFORM_STOP_USING_DEVICE});
    }
    void TearDown() override
    {
        // The manager keeps the address of driverHolder, so it is cleared before the driver goes.
        // The driver holds manager.get(), so it is destroyed before the manager. Pending events
        // are then processed while the recorder still exists, and the server stops last.
        driverHolder = nullptr;
        driver.reset();
        manager.reset();
        wxTheApp->ProcessPendingEvents();
        recorder.reset();
        server.stop();
    }

    LinuxDriverOptions options() { return vhci.options(); }

    // Manager, one logged-in connection (id 1), started driver.
    void connect()
    {
        manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
        driver = std::make_unique<LinuxClientDriver>(&app, manager.get(), &trace, options());
        ASSERT_TRUE(driver->start());
        driverHolder = driver.get();
        // The connection goes to the simulated server on loopback. connect() returns once any
        // recorded ConnectionEvent reaches state 3 within 5 s.
        LookupService::postServerFound(nullptr, new TCPTransport(-1, &app, "127.0.0.1", server.port(), false), "S");
        ASSERT_TRUE(pumpUntil(
            [&] {
                for (const ConnectionEvent& e : recorder->payloads<ConnectionEvent>(ID_CONNECTION_CHANGED))
                    if (e.state == 3)
                        return true;
                return false;
            },
            5s));
    }

    KernelEnd& bind(uint32_t address)
    {
        // A single `before` serves both counts, so this expects kernelCount() and
        // boundDeviceCount() to be equal going in, as they are after each earlier bind attached.
        // It returns the newest kernel end.
        size_t before = kernelCount();
        SimMessage ack(MSG_BIND_ACK, address);
        ack.data = bindAckData(2);
        EXPECT_TRUE(server.sendMessage(ack));
        EXPECT_TRUE(pumpUntil([&] { return kernelCount() > before && driver->boundDeviceCount() > before; }, 5s));
        return vhci.lastAttached();
    }
    size_t kernelCount() { return vhci.attachedCount(); }

    // Answers transfer requests like a device would: control IN with
    // `controlData`, bulk IN with 512 counting bytes, bulk OUT with its length.
    void serveTransfers()
    {
        // The ack data is the 8 setup bytes from request offsets 8 to 15, then le32 0 and le32
        // length, then controlData. With the default 18 bytes that is 8 + 4 + 4 + 18 = 34 bytes.
        server.setHandler(MSG_CONTROL_TRANSFER, [this](const SimMessage& m) {
            SimMessage a(MSG_CONTROL_TRANSFER_ACK, m.address);
            a.requestHandle = m.requestHandle;
            a.data.assign(m.data.begin() + 8, m.data.begin() + 16);  // setup echo
            Bytes b;
            b.le32(0).le32(static_cast<uint32_t>(controlData.size())).raw(controlData);
            a.data.insert(a.data.end(), b.get().begin(), b.get().end());
            server.sendMessage(a);
        });
        server.setHandler(MSG_BULK_INT_TRANSFER, [this](const SimMessage& m) {
            // While answerBulk is false, requests are still recorded for waitForMessage but are
            // left unanswered, which keeps them pending in the driver.
            if (!answerBulk)
                return;
            SimMessage a(MSG_BULK_INT_TRANSFER_ACK, m.address);
            a.requestHandle = m.requestHandle;
            // The request's requested length is the le32 at data offset 9. The 0x80 bit of
            // data[0], the endpoint address, marks IN.
            const uint32_t length = le::get32(m.data.data() + 9);
            if (m.data[0] & 0x80) {
                Bytes b;
                b.le32(length).raw(counting(length));
                a.data = b.get();
            } else {
                Bytes b;
                // An OUT payload starts at data offset 13, so a 64-byte OUT arrives as 77 data
                // bytes and is acked with le32 64.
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
    bool trace = false;
    ClientDriver* driverHolder = nullptr;
    std::unique_ptr<BusRecorder> recorder;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<LinuxClientDriver> driver;

    // 18 bytes 0x40 to 0x51, which the GET_DESCRIPTOR step compares byte for byte with what the
    // kernel reads.
    std::vector<uint8_t> controlData = counting(18, 0x40);
    // Atomic because the test flips it between steps while the server's handler reads it.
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
    EXPECT_EQ(recorder->count(ID_PERFORM_STOP_USING_DEVICE), 0u);
}

TEST_F(DriverTest, TransfersGoToTheServerAndAnswersBackToTheKernel)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    // The kernel slot goes into the submit header's device id as a byte.
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    // SET_ADDRESS: answered here, the server never sees it.
    ASSERT_TRUE(k.write(submitHeader(1, slot, USBIP_DIR_OUT, 0, 0, {0x00, 5, 3, 0, 0, 0, 0, 0})));
    // The driver answers SET_ADDRESS itself: status 0 and no data. The last check of the test
    // confirms the server never got it.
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
    // 16 bytes of request data plus the 33-byte header. The request handle is the USB/IP seqnum.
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
    // The first wait takes the still-queued IN request from seqnum 3, so the second one returns
    // the OUT request.
    auto out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);  // the IN one
    out = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(out);
    // Endpoint address 0x02 has no 0x80 bit, so the handler acks it with the payload length.
    EXPECT_EQ(out->message.data[0], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(out->message.data.begin() + 13, out->message.data.end()), counting(64, 7));
    ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->seqnum, 4u);
    EXPECT_EQ(ret->actualLength(), 64);

    // SET_ADDRESS never reached the server.
    EXPECT_FALSE(server.waitForMessage(MSG_CONTROL_TRANSFER, 100ms));
}

TEST_F(DriverTest, UnlinkCancelsAndTheLateAnswerNeverReachesTheKernel)
{
    serveTransfers();
    connect();
    KernelEnd& k = bind(DEVICE_A);
    const uint8_t slot = static_cast<uint8_t>(k.devid);

    // Request 10 reaches the server but is never answered, so it is still open when the unlink
    // arrives.
    answerBulk = false;
    ASSERT_TRUE(k.write(submitHeader(10, slot, USBIP_DIR_IN, 2, 512)));
    auto held = server.waitForMessage(MSG_BULK_INT_TRANSFER, 3s);
    ASSERT_TRUE(held);

    UsbipHeader unlink;
    unlink.command = USBIP_CMD_UNLINK;
    unlink.seqnum = 11;
    unlink.devid = slot;
    // The unlink names its target by the seqnum 10 in this field. The unlink's own seqnum, 11, is
    // what its reply carries.
    unlink.transferFlags = 10;
    ASSERT_TRUE(k.write(unlink));
    auto ret = k.readHeader();
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, USBIP_RET_UNLINK);
    EXPECT_EQ(ret->seqnum, 11u);
    // -104, the Linux ECONNRESET, comes back for the cancelled request, with the direction and
    // endpoint of that request.
    EXPECT_EQ(ret->status(), -104);
    EXPECT_EQ(ret->direction, USBIP_DIR_IN);
    EXPECT_EQ(ret->ep, 2u);
    auto cancel = server.waitForMessage(MSG_CANCEL_ENDPOINT, 3s);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->message.address, DEVICE_A);
    // The cancel names the IN endpoint with its direction bit: endpoint 2 becomes 0x82.
    EXPECT_EQ(le::get32(cancel->message.data.data()), 0x82u);

    // The late answer, then an answered request: the kernel sees only the second.
    SimMessage late(MSG_BULK_INT_TRANSFER_ACK, DEVICE_A);
    // If the driver forwarded this late ack, the next header the kernel reads would carry seqnum
    // 10, not 12.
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
    unlink.seqnum = 13;
    // Seqnum 12 was already answered, so no RET_UNLINK may appear within 200 ms.
    unlink.transferFlags = 12;
    ASSERT_TRUE(k.write(unlink));
    EXPECT_FALSE(k.readHeader(200ms));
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
    // Seqnums from 20 keep these requests apart from any earlier ones.
    uint32_t seq = 20;
    for (const Case& c : cases) {
        answerBulk = false;
        // Both automatic answers are off, so the only ack the driver gets is the malformed one the
        // test sends.
        server.setHandler(MSG_CONTROL_TRANSFER, {});
        if (c.type == MSG_CONTROL_TRANSFER_ACK) {
            ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_IN, 0, 64, {0x80, 6, 0, 2, 0, 0, 64, 0})));
        } else {
            ASSERT_TRUE(k.write(submitHeader(seq, slot, USBIP_DIR_IN, 2, 512)));
        }
        SimMessage a(c.type, DEVICE_A);
        a.requestHandle = seq;
        a.data = c.data;
        // The test waits until the server has the request, so the ack arrives while the driver
        // still holds seqnum `seq` open.
        ASSERT_TRUE(server.waitForMessage(c.type == MSG_CONTROL_TRANSFER_ACK ? MSG_CONTROL_TRANSFER
                                                                               : MSG_BULK_INT_TRANSFER,
                                          3s))
            << c.what;
        ASSERT_TRUE(server.sendMessage(a));
        auto ret = k.readHeader();
        ASSERT_TRUE(ret) << c.what;
        EXPECT_EQ(ret->seqnum, seq) << c.what;
        // The bound is the whole data length, length fields included. For example, the first case
        // may report at most 104 bytes, never the 512 it claims.
        const size_t held = c.data.size();
        ASSERT_GE(ret->actualLength(), 0) << c.what;
        EXPECT_LE(static_cast<size_t>(ret->actualLength()), held) << c.what;
        if (ret->actualLength() > 0) {
            // Reading exactly the reported payload keeps the kernel stream aligned; the final
            // request checks that alignment.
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

    // Closing the connection must both unbind the devices and detach both kernel ports, in any
    // order between ports.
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
    EXPECT_EQ(recorder->count(ID_PERFORM_STOP_USING_DEVICE), 0u);
}

TEST_F(DriverTest, StopEndsEveryThreadEvenWhenADetachFails)
{
    connect();
    KernelEnd& a = bind(DEVICE_A);
    KernelEnd& b = bind(DEVICE_B);
    // With detaches failing, the stop below must still end within 3 s, on one pass of pending
    // events, and each kernel end must see its stream close.
    vhci.setDetachSucceeds(false);  // the kernel keeps both streams open

    // Bound after the manager, so it sees the request the manager takes.
    BusRecorder stops({ID_STOP_CONNECTION_MANAGER, ID_APP_CLEANUP});
    const auto started = std::chrono::steady_clock::now();
    // A single ProcessPendingEvents runs the whole stop synchronously. Only the cleanup may need
    // further pumping.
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
    // Already stopped here, so TearDown's resets find nothing left to do for the driver.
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
        // Clearing per case makes the count of 1 belong to this case alone.
        recorder->clear();
        std::string status = STATUS_HEADING;
        for (int p = 0; p < 8; ++p)
            status += statusLine("hs", p, c.portsFree ? 4 : 6);
        sys.write("status", status);
        SimMessage ack(MSG_BIND_ACK, DEVICE_A);
        ack.data = bindAckData(2);
        ack.data.resize(c.dataLength);
        ASSERT_TRUE(server.sendMessage(ack));
        // Each failed attach must post exactly one stop-using-device request and leave nothing
        // bound in the driver or the kernel.
        ASSERT_TRUE(pumpUntil([&] { return recorder->count(ID_PERFORM_STOP_USING_DEVICE) == 1; }, 3s)) << c.what;
        EXPECT_EQ(driver->boundDeviceCount(), 0u) << c.what;
        EXPECT_EQ(kernelCount(), 0u) << c.what;
    }
}

TEST_F(DriverTest, LocalAckWithTheConnectionGoneCarriesNoDevice)
{
    app.setBool("/General/OptimizeIso", true);
    // Exposes the protected queue take, so the test reads what the driver queued without a started
    // driver draining it.
    struct Probe : LinuxClientDriver {
        using LinuxClientDriver::LinuxClientDriver;
        DriverQueueEntry take() { return driverTxBlockingTake(); }
    };
    manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
    Probe probe(&app, manager.get(), &trace, options());  // not started: the test takes from the queue
    EXPECT_TRUE(probe.optimizeIsoEnabled());
    // Header with data length 4, then endpoint 0x82: 37 bytes in all. Connection 9 is unknown to a
    // manager that has no connections.
    MessagePtr cancel = messageOf(Bytes().header(MSG_CANCEL_ENDPOINT, 0, 0, DEVICE_A, 4).le32(0x82).get());
    probe.handleDriverRxMsg(std::move(cancel), 9);
    auto entry = probe.take();
    ASSERT_TRUE(entry.message);
    EXPECT_EQ(entry.connectionId, 9);
    EXPECT_EQ(entry.message->type(), MSG_CANCEL_ENDPOINT_ACK);
    EXPECT_EQ(entry.message->address(), DEVICE_A);
    // The local ack goes back to connection 9 for DEVICE_A, with status -19, the Linux ENODEV.
    EXPECT_EQ(static_cast<int32_t>(le::get32(entry.message->data())), -19);
}

TEST_F(DriverTest, FreePortFollowsTheStatusFilesOfEveryController)
{
    manager = std::make_unique<ConnectionManager>(&app, &driverHolder);
    driver = std::make_unique<LinuxClientDriver>(&app, manager.get(), &trace, options());
    ASSERT_TRUE(driver->start());
    std::string used = STATUS_HEADING;
    for (int p = 0; p < 8; ++p)
        used += statusLine("hs", p, 6);
    used += statusLine("ss", 8, 4);
    sys.write("status", used);
    // Every hs row is used, so speed 3 finds nothing. Speed 5 takes the free ss port 8, so each
    // speed searches only its own rows.
    EXPECT_EQ(driver->usbip_vhci_get_free_port(3), -1);
    EXPECT_EQ(driver->usbip_vhci_get_free_port(5), 8);
    // A second controller's file adds a free hs port 9, and the search for speed 3 now finds it
    // there.
    sys.write("status.1", std::string(STATUS_HEADING) + statusLine("hs", 8, 6) + statusLine("hs", 9, 4));
    EXPECT_EQ(driver->usbip_vhci_get_free_port(3), 9);

    // The default writes go to the files.
    LinuxDriverOptions o = options();
    // With no injected attach or detach, the driver writes the sysfs files itself.
    o.attach = nullptr;
    o.detach = nullptr;
    LinuxClientDriver plain(&app, manager.get(), &trace, o);
    ASSERT_TRUE(plain.start());
    // The four arguments are written space-separated in call order.
    EXPECT_TRUE(plain.usbip_vhci_attach_device(3, 17, 4, 3));
    EXPECT_EQ(sys.read("/sys/devices/platform/vhci_hcd.0/attach"), "3 17 4 3");
    EXPECT_TRUE(plain.usbip_vhci_detach_device(12));
    EXPECT_EQ(sys.read("/sys/devices/platform/vhci_hcd.0/detach"), "12");
    for (auto [level, expected] : {std::pair<int, const char*>{1, "Y\n"}, {0, "N\n"}}) {
        // The second argument holds quotes and a shell command. Whatever the level, the file must
        // still hold only "Y\n" or "N\n".
        plain.setDriverDebugLevel(level, "marker\"; rm -rf /tmp/x; echo \"");
        EXPECT_EQ(sys.read("/sys/module/usbcore/parameters/usbfs_snoop"), expected);
    }
}
