// A mass-storage device used through the real client: the test as the
// kernel writes 4 MiB through the Bulk-Only transport and reads it back.
#include "BulkOnlyHost.h"
#include "UseDevice.h"
#include "UseRig.h"

#include <gtest/gtest.h>

using namespace userig;
using namespace sandbox;
using namespace kernelside;
using namespace std::chrono_literals;

// Writes 4 MiB through the Bulk-Only transport of a storage device emulated at the server, reads
// it back through the client's attachment, and expects the same bytes with no problems recorded by
// the player.
TEST(Storage, WrittenMegabytesReadBackTheSame)
{
    UseRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startServer({"--name", kServerName, "--hostname", kHostName}));
    ASSERT_TRUE(rig.command("emulate 5 storage 8 " + kIdentity + " product=Disk"));
    ASSERT_NO_FATAL_FAILURE(rig.startClient());
    ASSERT_TRUE(rig.waitForListing("Disk")) << rig.diagnostics();
    EXPECT_EQ(rig.request("USE," + kDevice).out, "OK\n") << rig.diagnostics();
    auto kernel = rig.attached();
    ASSERT_TRUE(kernel) << rig.diagnostics();
    auto endpoints = enumerate(*kernel);
    ASSERT_TRUE(endpoints) << kernel->error();
    auto in = findEndpoint(*endpoints, 2, true);
    auto out = findEndpoint(*endpoints, 2, false);
    ASSERT_TRUE(in && out);

    BulkOnlyHost host(*kernel, in->address, out->address);
    // The device must answer a first command before its capacity is asked.
    auto ready = host.command(testUnitReadyCommand(), false, 0);
    ASSERT_TRUE(ready) << host.error();
    auto capacity = host.readCapacity();
    ASSERT_TRUE(capacity) << host.error();
    EXPECT_EQ(capacity->blockSize, 512u);
    // A last block of 8 × 2048 − 1 = 16383 with 512-byte blocks means 16384 blocks, 8 MiB in all.
    EXPECT_EQ(capacity->lastLba, 8u * 2048 - 1);

    // 4 << 20 is 4194304 bytes, 8192 blocks of 512; starting at block 1000 they end at block 9191,
    // well inside the reported capacity.
    const std::vector<uint8_t> data = pattern(4 << 20, 7);
    const uint32_t first = 1000;
    ASSERT_TRUE(host.write(first, data, 512)) << host.error();
    auto back = host.read(first, static_cast<uint32_t>(data.size() / 512), 512);
    ASSERT_TRUE(back) << host.error();
    EXPECT_TRUE(*back == data);
    // Comparing with an empty vector prints every recorded problem when the test fails.
    EXPECT_EQ(rig.player->problems(), std::vector<std::string>());
}
