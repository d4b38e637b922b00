// The composition root's start of the client driver, in a network namespace
// of its own.
#include "PrivateNetwork.h"

#include "app/LocalApplication.h"
#include "core/UniqueFd.h"
#include "usbip/ClientDriver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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
