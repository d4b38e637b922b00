// The composition root's start of the client driver, in a network namespace
// of its own.
#include "PrivateNetwork.h"

#include "app/LocalApplication.h"
#include "core/JoinableThread.h"
#include "core/UniqueFd.h"
#include "usbip/ClientDriver.h"

#include <gtest/gtest.h>

#include <wx/log.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The application core with its driver in view and its user texts in a file.
class DriverStartApplication : public LocalApplication {
public:
    explicit DriverStartApplication(const std::string& outputPath) { redirectPath_ = outputPath; }
    const ClientDriver* driver() const { return driverOwner_.get(); }
};

// Binds the name the driver's local server once listened on; true when it
// was free.
bool holdOldDriverName(UniqueFd& holder)
{
    holder.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // "usbip_local" with its first byte made zero: a name in the abstract namespace.
    std::memcpy(address.sun_path, "\0sbip_local", 11);
    return bind(holder.get(), reinterpret_cast<sockaddr*>(&address), offsetof(sockaddr_un, sun_path) + 11) == 0;
}

}  // namespace

// The driver binds no name: one held by someone else does not keep it from
// starting, and a running driver leaves the old name free. Abstract names
// are one per network namespace: the test takes a namespace of its own.
TEST(StartClientDriver, StartsWithoutANameAndKeepsOneDriver)
{
    const std::string out = privatenet::run("", [] {
        char dir[] = "/tmp/qzcl-start-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return std::string("!mkdtemp");
        const std::string textPath = std::string(dir) + "/out";
        auto text = [&] {
            std::ifstream in(textPath);
            std::string t(std::istreambuf_iterator<char>(in), {});
            std::replace(t.begin(), t.end(), '\n', '|');
            return t;
        };
        std::ostringstream result;
        {
            DriverStartApplication app(textPath);
            UniqueFd holder;
            result << "held=" << holdOldDriverName(holder) << "\n";
            app.startClientDriver();
            const ClientDriver* first = app.driver();
            app.startClientDriver();
            result << "started=" << (first != nullptr) << "\n";
            result << "same=" << (app.driver() == first) << "\n";
            result << "text=" << text() << "\n";
            holder.reset();
            UniqueFd probe;
            result << "nameFree=" << holdOldDriverName(probe) << "\n";
        }
        std::remove(textPath.c_str());
        rmdir(dir);
        return result.str();
    });
    ASSERT_NE(out.rfind('!', 0), 0u) << out;
    auto values = privatenet::parse(out);
    EXPECT_EQ(values["held"], "1");
    EXPECT_EQ(values["started"], "1");
    EXPECT_EQ(values["same"], "1");
    EXPECT_EQ(values["text"], "");
    EXPECT_EQ(values["nameFree"], "1");
}

namespace {

// Notes, at the moment the driver's start reports its failure, whether the
// holder the connection threads read gives them that driver.
class FailureWitness : public wxLog {
public:
    explicit FailureWitness(const DriverHolder& holder) : holder_(holder), previous_(wxLog::SetActiveTarget(this)) {}
    ~FailureWitness() override { wxLog::SetActiveTarget(previous_); }
    bool failed = false;
    bool handedOver = false;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        if (!msg.StartsWith("The client driver cannot start"))
            return;
        failed = true;
        handedOver = holder_.load(std::memory_order_acquire) != nullptr;
    }

private:
    const DriverHolder& holder_;
    wxLog* previous_;
};

class HolderApplication : public DriverStartApplication {
public:
    using DriverStartApplication::DriverStartApplication;
    const DriverHolder& holder() const { return clientDriver_; }
};

long vmSizeBytes()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7)) * 1024;
    return -1;
}

}  // namespace

// A driver whose thread cannot be had (the address space has no room for
// its stack) is deleted at once: no connection thread may find it while it
// starts, as a transfer answer arriving then would reach freed memory.
TEST(StartClientDriver, ADriverThatCannotStartIsNeverHandedToConnections)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the instrumented runtime cannot run within a tight address space";
#endif
    const std::string out = privatenet::run("", [] {
        HolderApplication app("/dev/null");
        FailureWitness witness(app.holder());
        // Threads that wait take every stack the C library kept from ended
        // threads, so the driver's thread needs a new one.
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::vector<JoinableThread> waiting;
        for (int i = 0; i < 8; ++i)
            waiting.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [&] { return release; });
            });
        const auto releaseAll = [&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                release = true;
            }
            released.notify_all();
            for (JoinableThread& t : waiting)
                t.join();
        };
        const long size = vmSizeBytes();
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        const rlimit tight{static_cast<rlim_t>(size) + (1u << 20), old.rlim_max};
        if (size <= 0 || setrlimit(RLIMIT_AS, &tight) != 0) {
            releaseAll();
            return std::string("!setrlimit");
        }
        app.startClientDriver();
        setrlimit(RLIMIT_AS, &old);
        releaseAll();
        std::ostringstream result;
        result << "failed=" << witness.failed << "\nhandedOver=" << witness.handedOver
               << "\nkept=" << (app.driver() != nullptr) << "\nholder=" << (app.holder().load() != nullptr) << "\n";
        return result.str();
    });
    ASSERT_NE(out.rfind('!', 0), 0u) << out;
    auto values = privatenet::parse(out);
    ASSERT_EQ(values["failed"], "1") << out;
    EXPECT_EQ(values["handedOver"], "0");
    EXPECT_EQ(values["kept"], "0");
    EXPECT_EQ(values["holder"], "0");
}
