/*
 * Tests sendIPCRequest by acting as the running instance it talks to, over a pair of FIFOs. SetUp
 * points the global platformPaths request and response paths into a fresh temporary directory, and
 * TearDown restores the saved paths and deletes the directory. respond starts a thread that reads
 * the request until the client closes its end, keeps the bytes in received, then writes the reply
 * pieces to the response FIFO. A test joins responder before checking received, and TearDown joins
 * any thread still left.
 */
#include "core/PlatformPaths.h"
#include "ipc/IPCClient.h"

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {
// Plays a running instance on a FIFO pair in a private directory.
class IPCClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the six X characters in place, so afterwards tmpl holds the path of the
        // directory it created.
        char tmpl[] = "/tmp/qzcl-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Other tests rely on the normal global paths, so TearDown puts this copy back.
        saved = platformPaths;
        // snprintf cuts the text to the array size rather than writing past it.
        std::snprintf(platformPaths.requestPipePath, sizeof platformPaths.requestPipePath, "%s/req", tmpl);
        std::snprintf(platformPaths.responsePipePath, sizeof platformPaths.responsePipePath, "%s/resp", tmpl);
    }
    void TearDown() override
    {
        // A test that fails early can leave the thread running, and destroying a joinable
        // std::thread calls std::terminate.
        if (responder.joinable())
            responder.join();
        platformPaths = saved;
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    }

    void makeFifos()
    {
        // Tests that check the "not running" failure skip this call, so the paths do not exist for
        // them.
        ASSERT_EQ(mkfifo(platformPaths.requestPipePath, 0600), 0);
        ASSERT_EQ(mkfifo(platformPaths.responsePipePath, 0600), 0);
    }

    // Reads one request, then writes the pieces of the reply with a pause between them.
    void respond(std::vector<std::string> pieces, int pauseMs = 0)
    {
        responder = std::thread([this, pieces, pauseMs] {
            // Opening a FIFO for reading blocks until a writer opens it, so the thread waits here
            // for the client's request.
            int in = open(platformPaths.requestPipePath, O_RDONLY);
            char buf[256];
            ssize_t n;
            // read returns 0 only once the client closes its write end, so the whole request is
            // collected however it was split.
            while ((n = read(in, buf, sizeof buf)) > 0)
                received.append(buf, static_cast<size_t>(n));
            close(in);
            // This open blocks until the client opens the response FIFO for reading.
            int out = open(platformPaths.responsePipePath, O_WRONLY);
            for (const std::string& piece : pieces) {
                // A failed write, for example after the client has gone, stops the rest of the
                // reply.
                if (write(out, piece.data(), piece.size()) < 0)
                    break;
                // The pause also follows the last piece, which only delays the close.
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            close(out);
        });
    }

    wxString dir;
    PlatformPaths saved;
    std::thread responder;
    std::string received;
};
}  // namespace

TEST_F(IPCClientTest, ReplyEndsAtTheTerminator)
{
    makeFifos();
    respond({"OK\x01"});
    wxString reply, error;
    EXPECT_TRUE(sendIPCRequest("LIST", reply, error)) << error;
    responder.join();
    EXPECT_EQ(reply, "OK");
    // The request arrives exactly as given, with no newline appended.
    EXPECT_EQ(received, "LIST");  // no line end added
}

TEST_F(IPCClientTest, ReplyInPiecesAndLongReplyAreJoined)
{
    makeFifos();
    // A long reply with a two-byte character across the 512-byte read size.
    std::string big(511, 'a');
    // The two bytes of the character sit at offsets 511 and 512, across the first 512-byte read,
    // and the whole reply is 3513 bytes.
    big += "\xc3\xa9";
    big += std::string(3000, 'b');
    // The cuts at 700 bytes and the 100 ms pauses make the client join several reads, and the
    // terminator comes only in the last piece.
    respond({big.substr(0, 700), big.substr(700), "\x01"}, 100);
    wxString reply, error;
    EXPECT_TRUE(sendIPCRequest("GET CLIENT STATE", reply, error)) << error;
    responder.join();
    EXPECT_EQ(reply, wxString::FromUTF8(big.data(), big.size()));
}

TEST_F(IPCClientTest, FailuresGiveTheirTexts)
{
    wxString reply, error;
    // No FIFO exists yet at this point.
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    EXPECT_EQ(error, "An existing client is not running. Start the client first so it can be connected to");

    // The FIFOs exist, but no thread serves them.
    makeFifos();  // left behind, nobody reads them
    error.clear();
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    EXPECT_EQ(error, "No response from IPC server");

    // The responder closes after sending bytes that lack the terminator.
    respond({"PARTIAL"});  // closes before the terminator
    error.clear();
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    EXPECT_EQ(error, "Error, IPC pipe was broken before finishing read");
}

TEST_F(IPCClientTest, NoReplyWithinFourSecondsIsATimeout)
{
    makeFifos();
    // Opens the response FIFO but writes nothing before the client gives up.
    responder = std::thread([this] {
        // The request is drained only so the client's write can finish.
        int in = open(platformPaths.requestPipePath, O_RDONLY);
        char buf[64];
        while (read(in, buf, sizeof buf) > 0) {
        }
        close(in);
        int out = open(platformPaths.responsePipePath, O_WRONLY);
        // The response FIFO stays open but silent for 4500 ms, longer than the four-second limit,
        // so only the client's timeout can end the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        close(out);
    });
    wxString reply, error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendIPCRequest("USE,1", reply, error));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "IPC client timeout waiting for server...");
    // Only a lower bound is checked, with 100 ms of slack under four seconds for timer
    // granularity.
    EXPECT_GE(took, std::chrono::milliseconds(3900));
}
