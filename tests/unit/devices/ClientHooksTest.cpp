/*
 * Tests how client hooks are keyed, chosen and run, using a fake configuration, a scratch
 * directory and captured log records. `ClientHooks::keys` builds three setting keys per moment,
 * from the most specific to the server-wide one. `commands` picks which of those keys run, and
 * `executeClientHook` runs and logs each of them. `runCommand` starts the shell, which must
 * inherit no descriptors, no signal mask and none of the client's input. Hook settings come in as
 * device texts and are expanded with the device's values. A server serial containing shell syntax
 * must never change what the stored command does.
 */
#include "core/AddressConnIdStringPayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "devices/ClientHooks.h"
#include "devices/DeviceCommandText.h"

#include "DeviceTestApplication.h"
#include "FakeApplication.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {
using Moment = ClientHooks::Moment;

// The hooks of a moment, run in order on this thread.
void runHooks(ClientHooks hooks, Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
              uint32_t address)
{
    // `commands` yields the hooks for one moment in the order they should run, and each one is
    // executed here before the next, so the test can read the scratch file as soon as this
    // returns.
    for (const ClientHooks::Command& c : hooks.commands(moment, device, connection, address))
        ClientHooks::executeClientHook(c.key, c.command);
}

DeviceEvent device(uint16_t idVendor, uint16_t idProduct)
{
    DeviceEvent d;
    d.idVendor = idVendor;
    d.idProduct = idProduct;
    return d;
}

// The serial defaults to "S" and the interface to empty; given ("lab", "S", "eth0") the hooks are
// qualified as "lab|eth0", the same qualifier the tests pass to `ClientHooks::keys`.
ConnectionEvent connection(const wxString& name, const wxString& serial = "S", const wxString& interfaceName = "")
{
    ConnectionEvent e;
    e.serverName = name;
    e.serverSerial = serial;
    e.interfaceName = interfaceName;
    return e;
}

// `std::getline` drops the final newline without adding an empty element, so "0\n1\n" gives two
// lines and "" gives none; that lets a line count stand for the number of hooks that ran.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}
}  // namespace

// The keys are moment.vendor.product.address.qualifier, then moment.vendor.product, then
// moment.qualifier, with vendor and product as four lowercase hex digits; for example 0x0A5C
// becomes "0a5c".
TEST(ClientHooks, KeysGoFromMostSpecificToServerWide)
{
    struct Case {
        Moment moment;
        const char* qualifier;
        const char* keys[3];
    };
    // In "../General/x=y" each '/' becomes %2F and '=' becomes %3D, while the dots are kept, so
    // the address 3 is followed by "...". A bare ".." becomes %2E%2E in full.
    const Case cases[] = {
        {Moment::AfterBind,
         "Office",
         {"/Events/onClientAfterBind.0a5c.21e8.3.Office", "/Events/onClientAfterBind.0a5c.21e8",
          "/Events/onClientAfterBind.Office"}},
        {Moment::BeforeBind,
         "lab|eth0",
         {"/Events/onClientBeforeBind.0a5c.21e8.3.lab|eth0", "/Events/onClientBeforeBind.0a5c.21e8",
          "/Events/onClientBeforeBind.lab|eth0"}},
        // A server's own name never leads into another group or ends a hook setting's key.
        {Moment::BeforeUnbind,
         "../General/x=y",
         {"/Events/onClientBeforeUnbind.0a5c.21e8.3...%2FGeneral%2Fx%3Dy", "/Events/onClientBeforeUnbind.0a5c.21e8",
          "/Events/onClientBeforeUnbind...%2FGeneral%2Fx%3Dy"}},
        {Moment::AfterUnbind,
         "..",
         {"/Events/onClientAfterUnbind.0a5c.21e8.3.%2E%2E", "/Events/onClientAfterUnbind.0a5c.21e8",
          "/Events/onClientAfterUnbind.%2E%2E"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qualifier);
        // Address 3 is the third number in each expected first key.
        const auto keys = ClientHooks::keys(c.moment, 0x0A5C, 0x21E8, 3, c.qualifier);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(keys[i], c.keys[i]);
    }
}

TEST(ClientHooks, BeforeBindRunsEveryHookOtherMomentsOnlyTheFirst)
{
    struct Case {
        const char* name;
        Moment moment;
        bool present[3];
        const char* ran;
        // The first key holds an empty command: a hook of the system-wide
        // file that was removed, which neither runs nor hides the others.
        bool firstRemoved = false;
    };
    const Case cases[] = {
        {"before bind, all three", Moment::BeforeBind, {true, true, true}, "0\n1\n2\n"},
        {"before bind, last two", Moment::BeforeBind, {false, true, true}, "1\n2\n"},
        {"after bind, all three", Moment::AfterBind, {true, true, true}, "0\n"},
        {"before unbind, last two", Moment::BeforeUnbind, {false, true, true}, "1\n"},
        {"after unbind, last one", Moment::AfterUnbind, {false, false, true}, "2\n"},
        {"after unbind, none", Moment::AfterUnbind, {false, false, false}, ""},
        {"after bind, the first removed", Moment::AfterBind, {true, true, true}, "1\n", true},
        {"before bind, the first removed", Moment::BeforeBind, {true, true, true}, "1\n2\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        FakeApplication config;
        // Qualified by name and interface: lab|eth0.
        const auto keys = ClientHooks::keys(c.moment, 0x0a5c, 0x21e8, 3, "lab|eth0");
        // Only the keys flagged present are set, and each hook appends its own index to one shared
        // file, so the file records both which hooks ran and in what order.
        for (int i = 0; i < 3; ++i)
            if (c.present[i])
                config.set(keys[i], wxString::Format("echo %d >> %s", i, dir.file("ran")));
        if (c.firstRemoved)
            config.set(keys[0], "");
        LogCapture log;

        runHooks(ClientHooks(config, true, true), c.moment, device(0x0a5c, 0x21e8), connection("lab", "S", "eth0"), 3);

        EXPECT_EQ(dir.read("ran"), c.ran);
        // `executeClientHook` logs even an empty command, as the next test shows, so one record
        // per line run shows that `commands` left the emptied hook out instead of passing it on.
        EXPECT_EQ(log.records().size(), lines(c.ran).size());
    }
}

// The number logged is the raw wait status, not the exit code. "exit 1" gives 1<<8 = 256, a kill
// by SIGKILL leaves the signal number in the low bits, and the shell's 127 for a missing program
// is logged as 127<<8 = 32512. An empty command is still executed and logged once with status 0.
TEST(ClientHooks, LogsTheRawWaitStatus)
{
    struct Case {
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 1", 256},
        {"kill -KILL $$", SIGKILL},
        {"/nonexistent/program", 127 << 8},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LogCapture log;
        ClientHooks::executeClientHook("/Events/onClientAfterBind.lab", c.command);
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, wxLOG_Message);
        EXPECT_EQ(records[0].text, wxString::Format("Executed /Events/onClientAfterBind.lab \"%s\" returned %d",
                                                    c.command, c.status)
                                       .utf8_string());
    }
}

TEST(ClientHooks, TheShellInheritsNoDescriptorNoMaskAndDefaultSigpipe)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    // What the client itself must never leak: an inheritable descriptor, a
    // blocked signal and an ignored SIGPIPE.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    // SIGUSR2 is blocked on this thread, the one that calls `runCommand`; the hook shell must
    // start with an empty mask anyway.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);

    // The subshell redirects in its own process, so the listing is the hook shell's set.
    // The masks are read by the hook shell itself after exec: read from outside,
    // they could catch the shell blocking signals around a fork of its own.
    const std::string command = "(ls /proc/$$/fd) > " + dir.file("fds") +
                                "; exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + dir.file("signals");
    const int status = ClientHooks::runCommand(command);

    // The descriptor, mask and disposition are restored before any expectation runs, so a failure
    // here cannot leave them altered for later tests.
    sigaction(SIGPIPE, &oldPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(leaked);

    EXPECT_EQ(status, 0);
    const auto fds = lines(dir.read("fds"));
    EXPECT_FALSE(fds.empty());
    // Each name in the listing is an open descriptor of the hook shell, and any name of 3 or above
    // was inherited.
    for (const std::string& fd : fds)
        EXPECT_LT(std::atoi(fd.c_str()), 3) << "inherited descriptor " << fd;
    for (const std::string& line : lines(dir.read("signals"))) {
        // The text after the colon is a hex mask in which signal n is bit n-1, so SIGPIPE is
        // tested at bit SIGPIPE-1. SigBlk must be zero, while SigIgn only needs SIGPIPE cleared.
        const unsigned long long mask = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 16);
        if (line.rfind("SigBlk", 0) == 0)
            EXPECT_EQ(mask, 0u);
        else
            EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    }
    // Exactly two lines guards the loop above, which would pass without checking anything if grep
    // had matched no line.
    EXPECT_EQ(lines(dir.read("signals")).size(), 2u);
}

// A hook that reads its standard input gets an end of file at once: in a
// process group of its own it would otherwise wait for, or be stopped by,
// whatever the client's own input is (its terminal, here a pipe kept open).
TEST(ClientHooks, TheShellReadsNothingOfTheClientsInput)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.valid());
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    // These bytes stay unread in the pipe; if the hook's `cat` read the client's input, it would
    // copy "typed" into the file.
    ASSERT_EQ(write(input[1], "typed\n", 6), 6);
    // Descriptor 0 is duplicated here so the client's own input can be restored after the pipe has
    // replaced it.
    const int ownInput = dup(0);
    ASSERT_GE(ownInput, 0);
    ASSERT_EQ(dup2(input[0], 0), 0);
    close(input[0]);

    std::promise<int> status;
    auto done = status.get_future();
    // The command runs on its own thread, so a hook stuck waiting for input turns into a timeout
    // after five seconds instead of a hung test.
    std::thread hook([&] { status.set_value(ClientHooks::runCommand("cat > " + dir.file("read"))); });
    const bool ended = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Lets a hook that still reads end, so the test does.
    close(input[1]);
    hook.join();
    // The saved input is put back on descriptor 0 before the expectations, whatever the outcome.
    dup2(ownInput, 0);
    close(ownInput);

    EXPECT_TRUE(ended) << "the hook waited for the client's input";
    EXPECT_EQ(done.get(), 0);
    // An empty file means the hook reached end of file without ever seeing "typed".
    EXPECT_EQ(dir.read("read"), "");
}

// The text is split at its first '=', so "a=b" is stored whole, and a name without a leading '/'
// is placed under "/Events/" with its case kept. Only the exact value "REMOVE" deletes the key,
// and a text with no '=' changes nothing.
TEST(ClientHooks, ASettingStoresRemovesOrWritesItsKey)
{
    struct Case {
        const char* text;
        const char* key;
        const char* stored;  // null: the key is absent afterwards
    };
    const Case cases[] = {
        {"onClientAfterBind.0a5c.21e8=logger bound", "/Events/onClientAfterBind.0a5c.21e8", "logger bound"},
        {"ONCLIENTAFTERBIND.0a5c.21e8=x", "/Events/ONCLIENTAFTERBIND.0a5c.21e8", "x"},
        {"onClientBeforeBind.lab=a=b", "/Events/onClientBeforeBind.lab", "a=b"},
        {"onClientBeforeBind.lab=REMOVE", "/Events/onClientBeforeBind.lab", nullptr},
        {"onClientBeforeBind.lab=remove", "/Events/onClientBeforeBind.lab", "remove"},
        {"/Custom/Key=v", "/Custom/Key", "v"},
        {"onClientBeforeBind.lab", "/Events/onClientBeforeBind.lab", "old"},  // no "=": ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        ASSERT_TRUE(dir.valid());
        DeviceTestApplication application(dir);
        // The existing value lets a removal (key absent) be told apart from an ignored text (still
        // "old").
        application.writeConfigString("/Events/onClientBeforeBind.lab", "old");

        eventbus::postPayload(ID_SET_CLIENT_EVENT_HOOK, AddressConnIdStringPayload(1, 2, c.text));
        wxTheApp->ProcessPendingEvents();

        wxString value;
        // `queryConfigString` returns whether the key exists, so a removed key and a stored empty
        // value are different outcomes.
        EXPECT_EQ(application.queryConfigString(c.key, value), c.stored != nullptr);
        if (c.stored != nullptr) {
            EXPECT_EQ(value, c.stored);
        }
    }
}

TEST(ClientHooks, AHostileServerSerialNeverChangesWhatTheCommandDoes)
{
    const char* const serials[] = {"x;touch PWNED",   "a'b;touch PWNED;'", "a\"b;touch PWNED;\"", "x y&&touch PWNED",
                                   "$(touch PWNED)", "`touch PWNED`",     "x\\';touch PWNED",  "x\ntouch PWNED",
                                   "a\";touch PWNED;\"", "SRV-01.lab_2:A"};
    // The command around the placeholder: unquoted, in single quotes, in
    // double quotes, after a backslash, in command substitution inside
    // double quotes; and what it prints for serial s.
    struct Template {
        const char* command;
        std::string (*expected)(const std::string& s);
    };
    const Template templates[] = {
        {"printf %s $SERVER_SERIAL$", [](const std::string& s) { return s; }},
        {"printf %s 'v=$SERVER_SERIAL$'", [](const std::string& s) { return "v=" + s; }},
        {"printf %s \"v=$SERVER_SERIAL$\"", [](const std::string& s) { return "v=" + s; }},
        {"printf %s \\$SERVER_SERIAL$", [](const std::string& s) { return s; }},
        {"printf %s \"\\$SERVER_SERIAL$\"", [](const std::string& s) { return "\\" + s; }},
        {"printf %s \"`printf %s $SERVER_SERIAL$`\"", [](const std::string& s) { return s; }},
        {"printf %s \"$(printf %s \"$SERVER_SERIAL$\")\"", [](const std::string& s) { return s; }},
    };
    for (const char* rawSerial : serials) {
        for (const Template& t : templates) {
            ScratchDir dir;
            ASSERT_TRUE(dir.valid());
            std::string serial = rawSerial;
            // PWNED is replaced with a path inside this run's scratch directory, so any injected
            // `touch` would leave a file that `exists` can detect, and each run starts without
            // one.
            if (serial.find("PWNED") != std::string::npos)
                serial.replace(serial.find("PWNED"), 5, dir.file("pwned"));
            SCOPED_TRACE(serial + " in " + t.command);
            DeviceTestApplication application(dir);
            application.addConnection(1, "lab");
            application.addDevice(1, 7, 3, true, 0x0a5c, 0x21e8, wxString::FromUTF8(serial));

            // Set through the device command, stored in the file, then run for real.
            const std::string text = "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=" + std::string(t.command) + " > " +
                                     dir.file("out");
            // The text is posted as coming from the device at address 7 on connection 1, the pair
            // that `findDevice(7, 1)` looks up below.
            eventbus::postPayload(ID_CUSTOM_EVENT, AddressConnIdStringPayload(7, 1, wxString::FromUTF8(text)));
            {
                LogCapture quiet;
                wxTheApp->ProcessPendingEvents();
                wxTheApp->ProcessPendingEvents();
                // The mirror's mutex stays locked while `record` and the device it returns are in
                // use.
                ThreadOwnedMutex::Locker lock(application.connectionMirror().mutex());
                ConnectionState* record = application.connectionMirror().find(1);
                runHooks(ClientHooks(application, true, false), Moment::AfterBind, *record->findDevice(7, 1),
                         *record->event, 7);
            }

            EXPECT_FALSE(dir.exists("pwned"));
            wxString stored;
            const bool set = application.queryConfigString("/Events/onClientAfterBind.0a5c.21e8", stored);
            // Only the plain serial leaves a stored setting; every serial containing shell syntax
            // causes the setting to be refused, and no file appears either way.
            EXPECT_EQ(set, serial == "SRV-01.lab_2:A");
            if (set) {
                // The output must equal the serial verbatim in every quoting context. For example,
                // a backslash inside double quotes before the placeholder stays in the output,
                // giving "\" followed by the serial.
                EXPECT_EQ(dir.read("out"), t.expected(serial)) << stored;
            }
        }
    }
}
