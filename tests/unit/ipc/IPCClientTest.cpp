/*
 * Tests the client side of IPC against a responder thread that plays the running instance. SetUp
 * points platformPaths' request and response FIFO paths into a fresh temporary directory, and
 * TearDown restores them. sendIPCRequest is checked for replies framed by 0x01, replies split
 * across reads, each failure text and the four-second timeout. sendSocketRequest is checked for
 * its Absent result when nothing listens, its 0x04 request end and a reply that runs until the
 * connection closes.
 */
#include "core/PlatformPaths.h"
#include "ipc/IPCClient.h"

#include <gtest/gtest.h>

#include <wx/filename.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
        char tmpl[] = "/tmp/qzcl-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The saved copy is put back in TearDown, so later tests see the original paths.
        saved = platformPaths;
        std::snprintf(platformPaths.requestPipePath, sizeof platformPaths.requestPipePath, "%s/req", tmpl);
        std::snprintf(platformPaths.responsePipePath, sizeof platformPaths.responsePipePath, "%s/resp", tmpl);
    }
    void TearDown() override
    {
        // The responder is joined before the paths are restored and the directory removed, because
        // it still uses both and writes received.
        if (responder.joinable())
            responder.join();
        platformPaths = saved;
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    }

    void makeFifos()
    {
        ASSERT_EQ(mkfifo(platformPaths.requestPipePath, 0600), 0);
        ASSERT_EQ(mkfifo(platformPaths.responsePipePath, 0600), 0);
    }

    // Like a running instance, keeps the request FIFO open for reading, so
    // the client's open succeeds; the request ends when the client closes.
    int openRequestEnd() { return open(platformPaths.requestPipePath, O_RDONLY | O_NONBLOCK); }

    // readRequest polls for up to 100 rounds of 100 ms, about 10 s. It stops when read returns 0
    // after the client has closed its write end.
    static void readRequest(int in, std::string& into)
    {
        char buf[256];
        for (int i = 0; i < 100; ++i) {
            struct pollfd pfd = {in, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            ssize_t n = read(in, buf, sizeof buf);
            if (n > 0)
                into.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
        }
        close(in);
    }

    // Reads one request, then writes the pieces of the reply with a pause between them.
    void respond(std::vector<std::string> pieces, int pauseMs = 0)
    {
        // The request end is opened on the calling thread, before sendIPCRequest runs, so the
        // client's open finds a reader already there.
        int in = openRequestEnd();
        responder = std::thread([this, in, pieces, pauseMs] {
            readRequest(in, received);
            // This blocking open returns only once the client opens the response FIFO for reading.
            int out = open(platformPaths.responsePipePath, O_WRONLY);
            for (const std::string& piece : pieces) {
                if (write(out, piece.data(), piece.size()) < 0)
                    break;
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
    EXPECT_EQ(received, "LIST");  // no line end added
}

TEST_F(IPCClientTest, ReplyInPiecesAndLongReplyAreJoined)
{
    makeFifos();
    // A long reply with a two-byte character across the 512-byte read size.
    std::string big(511, 'a');
    big += "\xc3\xa9";
    big += std::string(3000, 'b');
    respond({big.substr(0, 700), big.substr(700), "\x01"}, 100);
    wxString reply, error;
    EXPECT_TRUE(sendIPCRequest("GET CLIENT STATE", reply, error)) << error;
    responder.join();
    EXPECT_EQ(reply, wxString::FromUTF8(big.data(), big.size()));
}

TEST_F(IPCClientTest, FailuresGiveTheirTexts)
{
    wxString reply, error;
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    // With no FIFOs at all, the client reports that no instance is running.
    EXPECT_EQ(error, "An existing client is not running. Start the client first so it can be connected to");

    makeFifos();  // left behind, nobody reads them
    error.clear();
    // The FIFOs exist but nothing has them open for reading, so no reply ever comes.
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    EXPECT_EQ(error, "No response from IPC server");

    // The responder closes the response FIFO after "PARTIAL", so the client sees end of file
    // before any 0x01.
    respond({"PARTIAL"});  // closes before the terminator
    error.clear();
    EXPECT_FALSE(sendIPCRequest("VERSION", reply, error));
    EXPECT_EQ(error, "Error, IPC pipe was broken before finishing read");
}

TEST_F(IPCClientTest, NoReplyWithinFourSecondsIsATimeout)
{
    makeFifos();
    // Opens the response FIFO but writes nothing before the client gives up.
    int in = openRequestEnd();
    responder = std::thread([this, in] {
        readRequest(in, received);
        int out = open(platformPaths.responsePipePath, O_WRONLY);
        // The sleep of 4500 ms outlasts the client's wait, and the response end stays open, so the
        // client sees neither data nor end of file.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        close(out);
    });
    wxString reply, error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendIPCRequest("USE,1", reply, error));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "IPC client timeout waiting for server...");
    // 3900 ms rather than 4000 ms allows for clock slack around the four-second timeout.
    EXPECT_GE(took, std::chrono::milliseconds(3900));
}

TEST_F(IPCClientTest, SocketRequestEndsAt0x04AndReplyRunsToTheEndOfTheConnection)
{
    const std::string path = std::string(dir.utf8_str()) + "/socket";
    wxString reply, error;
    // reach starts as Reached, so the check below shows that the call set it to Absent.
    SocketReach reach = SocketReach::Reached;
    EXPECT_FALSE(sendSocketRequest(path, "VERSION", reply, error, reach));
    EXPECT_EQ(reach, SocketReach::Absent) << "no listener: the caller falls back to the FIFOs";

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // 20000 bytes plus é is far more than one read, so the client must keep reading until the
    // connection closes.
    const std::string big = std::string(20000, 'x') + "\xc3\xa9";
    responder = std::thread([&] {
        struct pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            return;
        int conn = accept(listener, nullptr, nullptr);
        char buf[256];
        // The responder reads until 0x04 is seen or the peer closes, with at most 100 reads.
        for (int i = 0; i < 100 && received.find('\x04') == std::string::npos; ++i) {
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
        ssize_t unused = write(conn, big.data(), big.size());
        (void)unused;
        close(conn);
    });
    reply.clear();
    EXPECT_TRUE(sendSocketRequest(path, wxString::FromUTF8("CONFIG_READ_STRING,/K,\xc3\xa9"), reply, error, reach))
        << error;
    responder.join();
    close(listener);
    EXPECT_EQ(reach, SocketReach::Reached);
    // The request goes out as UTF-8 with 0x04 appended and no other framing.
    EXPECT_EQ(received, "CONFIG_READ_STRING,/K,\xc3\xa9\x04");
    EXPECT_EQ(reply, wxString::FromUTF8(big.data(), big.size()));
}
