/*
 * Tests how IPC request text is turned into replies and bus events. A fixture builds a non-daemon
 * application on a seeded configuration file in a fresh temporary directory, plus a POSIX IPC
 * server. A Recorder logs every event queued on wxTheApp as a short string. Each request goes
 * through a new IPCRequestDispatcher, as root (Asker::instance) or as user 65534, and the reply
 * and the recorded events are compared. The hand-off tests run requests on a worker thread while
 * the main thread pumps events and answers device requests by their tags.
 */
#include "BusRecorder.h"
#include "app/LocalApplication.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/DeviceRequest.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "core/HubText.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RuleRequest.h"
#include "core/StringPayload.h"
#include "devices/ConnectionMirror.h"
#include "discovery/ManualLookupService.h"
#include "ipc/IPCRequestDispatcher.h"
#include "ipc/ListenFor.h"
#include "ipc/PosixIPCServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The cases show that a hub entry of this shape is sent as a string payload on the Lumeno hub add
// and remove ids, not as host and port.
const char* const kLumeno = "abcdefghij-klmnopqrstuvw";

class TestApplication : public LocalApplication {
public:
    // programWord_ is the command shown in the help text's examples; isDaemon decides the service
    // line of the list and the IS SERVICE reply.
    explicit TestApplication(bool isDaemon)
    {
        daemon_ = isDaemon;
        programWord_ = "/usr/sbin/client";
    }
    // Marks the instance as leaving; from then on SHOW answers FAILED.
    void beginExit() { exitUnderWay_ = true; }
};

// Every event queued on the application, as "id" or "id payload".
class Recorder : public wxEvtHandler {
public:
    // Bound with wxID_ANY so every wxEVT_THREAD on the application is seen; onEvent calls Skip so
    // the handlers under test still get each event.
    Recorder() { wxTheApp->Bind(wxEVT_THREAD, &Recorder::onEvent, this, wxID_ANY); }
    ~Recorder() override { wxTheApp->Unbind(wxEVT_THREAD, &Recorder::onEvent, this, wxID_ANY); }

    // Pumps the queue first, so that events posted by the last request are described, then hands
    // back the log and leaves it empty for the next case.
    std::vector<std::string> take()
    {
        wxTheApp->ProcessPendingEvents();
        return std::exchange(seen, {});
    }
    // Reads only events already recorded, without pumping. It matches the bare id or the id
    // followed by a space, so 4 never matches a line for 43.
    bool saw(int id) const
    {
        for (const std::string& s : seen)
            if (s == std::to_string(id) || s.rfind(std::to_string(id) + " ", 0) == 0)
                return true;
        return false;
    }

    std::vector<std::string> seen;

private:
    void onEvent(wxThreadEvent& event)
    {
        event.Skip();
        seen.push_back(describe(event));
    }

    // Gives each payload class a one-letter tag to keep expected strings short: Q, A, D, U, S, H,
    // C, R and X for the classes checked below. "?" stands for any other payload, and "str" for
    // the event's own string when there is no payload.
    static std::string describe(const wxThreadEvent& event)
    {
        const wxAny& any = eventbus::detail::PayloadAccess::of(event);
        std::string text = std::to_string(event.GetId());
        auto add = [&text](const wxString& s) { text += " " + s.utf8_string(); };
        if (any.CheckType<QualifiedAddressPayload>()) {
            auto p = any.As<QualifiedAddressPayload>();
            add(wxString::Format("Q %u %u", p.address, p.connectionId));
        } else if (any.CheckType<AddressConnIdStringPayload>()) {
            auto p = any.As<AddressConnIdStringPayload>();
            add(wxString::Format("A %u %u %s", p.address, p.connectionId, p.string));
        } else if (any.CheckType<DeviceRequest>()) {
            // Which kind, who asked, the device, and any text.
            auto p = any.As<DeviceRequest>();
            // Indexed by the request kind's enum value, so this table follows the enum's order.
            static const char* const kinds[] = {"use", "use-password", "release", "release-all-local", "release-all"};
            add(wxString::Format("D %s %s %u %u%s", kinds[static_cast<int>(p.kind)], p.asker.describe(), p.address,
                                 p.connectionId, p.text.empty() ? wxString() : " " + p.text));
        } else if (any.CheckType<RuleRequest>()) {
            auto p = any.As<RuleRequest>();
            add(wxString::Format("U %s %u %u%s", p.asker.describe(), p.address, p.connectionId,
                                 p.serverName.empty() ? wxString() : " " + p.serverName));
        } else if (any.CheckType<StringPayload>()) {
            add("S " + any.As<StringPayload>().string);
        } else if (any.CheckType<HostPortPayload>()) {
            auto p = any.As<HostPortPayload>();
            add(wxString::Format("H %s %d", p.host, p.port));
        } else if (any.CheckType<ClearAutoUsePayload>()) {
            add("C " + any.As<ClearAutoUsePayload>().pattern);
        } else if (any.CheckType<RenameServerByHostnamePortEvent>()) {
            auto p = any.As<RenameServerByHostnamePortEvent>();
            add(wxString::Format("R %s %d %s", p.host, p.port, p.serverName));
        } else if (any.CheckType<AppExitRequestPayload>()) {
            // askIfBusy prints as 1 or 0; an EXIT request is expected to show 0.
            add(wxString::Format("X %d", any.As<AppExitRequestPayload>().askIfBusy ? 1 : 0));
        } else if (!any.IsNull()) {
            add("?");
        } else if (!event.GetString().empty()) {
            add("str " + event.GetString());
        }
        return text;
    }
};

class IPCDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place with a unique name and creates the directory, so
        // each test gets its own file.
        char tmpl[] = "/tmp/qzcl-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        configPath = dir + "/qzcl.ini";
        // Seeds three hubs (one host:port, one in kLumeno's shape, one with no colon) and a stored
        // password that only root may read back.
        std::ofstream(configPath) << "[Settings]\nManualHubs=a:1," << kLumeno << ",nocolon\n"
                                  << "[General]\nPresavedPasswords=secret\n";
        app.configStore().open(ConfigStore::choose(configPath, ""));
    }
    void TearDown() override
    {
        // Removes the directory and everything under it, including any directory a test created at
        // the config path.
        wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    }

    // Builds a new dispatcher for each request. A waiter the request creates is kept in waiters
    // for the fixture's life, and lastWaiter is null when the request made none.
    wxString dispatch(const wxString& request, bool privileged = true)
    {
        IPCRequestDispatcher dispatcher(app, server);
        std::unique_ptr<ListenFor> waiter;
        // In replies and event strings, the first asker shows as root and the other as user 65534.
        wxString reply =
            dispatcher.dispatch(request, privileged ? Asker::instance() : Asker::user(65534), waiter);
        lastWaiter = waiter.get();
        if (waiter)
            waiters.push_back(std::move(waiter));
        return reply;
    }

    std::string dir;
    std::string configPath;
    // Members are built in declaration order, so app exists before server takes its address.
    TestApplication app{false};
    // The socket directory does not exist; the tests call the dispatcher and processRequest
    // directly instead.
    PosixIPCServer server{&app, false, "/nonexistent-socket-dir"};
    Recorder recorder;
    std::vector<std::unique_ptr<ListenFor>> waiters;
    ListenFor* lastWaiter = nullptr;
};

// Reads the whole file into a string; a path that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct DispatchCase {
    std::string request;
    bool privileged;
    std::string reply;
    std::vector<std::string> events;
};

// The cases run in order on one store, so later cases see earlier writes. The second MANUAL HUB
// LIST is empty after REMOVE ALL, and /General/Language reads back the DE-DE written above. A read
// returns its third field as the default, unexpanded ("$HOME"). An unknown request is quoted back
// whole, newline included.
TEST_F(IPCDispatcherTest, RunsEachRequestWord)
{
    // The seeded list, one hub per line: the reply of the first MANUAL HUB LIST.
    const std::string hubs = std::string("a:1\n") + kLumeno + "\nnocolon\n";
    // Request words match in any case, but an address with a leading blank is refused ("use, 7").
    // 4294967303 is 2^32 + 7 and comes out as address 7 on connection 1. A hub without a port gets
    // 17602, and so does a bare IPv6 host, whose colons are kept. Ports must be plain digits from
    // 1 to 65535, and host names at most 253 characters. SERVER RENAME with a host that has no
    // port gives an empty host and port 0. An EVT element without eventId gives id 0.
    const std::vector<DispatchCase> cases = {
        {"USE,7", true, "OK", {"58 D use root 7 0"}},
        {"USE,7", false, "OK", {"58 D use user 65534 7 0"}},
        {"USE,4294967303,secret", true, "OK", {"58 D use-password root 7 1 secret"}},
        {"USE,QNAP.114", true, "ERROR: Invalid address", {}},
        {"use, 7", true, "ERROR: Invalid address", {}},
        {"STOP USING,9", true, "OK", {"59 D release root 9 0"}},
        {"STOP USING,9", false, "OK", {"59 D release user 65534 9 0"}},
        {"STOP USING,QNAP.abc", true, "ERROR: invalid address", {}},
        {"STOP USING ALL", true, "OK", {"87 D release-all root 0 0"}},
        {"STOP USING ALL,hub:1", false, "OK", {"87 D release-all user 65534 0 0 hub:1"}},
        {"stop using all local", true, "OK", {"88 D release-all-local root 0 0"}},
        {"stop using all local", false, "OK", {"88 D release-all-local user 65534 0 0"}},
        {"EXIT", true, "OK", {"29 X 0"}},
        {"DEVICE RENAME,5,Disk, backup", true, "OK", {"26 A 5 0 Disk"}},
        {"DEVICE RENAME,x.5,Disk", true, "ERROR: Invalid address", {}},
        {"DEVICE INFO,5", true, "", {}},
        {"DEVICE INFO,x.y", true, "ERROR: invalid address", {}},
        {"GET CLIENT STATE", true, "<state/>\n", {}},
        {"IS SERVICE", false, "FALSE", {}},
        {"SHOW", false, "OK", {"37"}},
        {"AUTOFIND", true, "OK", {"48"}},
        {"CLEAR LOG", false, "OK", {"43"}},
        {"REVERSE", true, "OK", {"60"}},
        {"REVERSE ON", true, "OK", {"60"}},
        {"REVERSE OFF", true, "OK", {"60"}},
        {"SSLREVERSE", true, "OK", {"61"}},
        {"SSLREVERSE ON", true, "OK", {"61"}},
        {"SSLREVERSE OFF", true, "OK", {"61"}},
        // The lookup switches and EXIT: only root or the instance's user.
        {"EXIT", false, "ERROR: Permission denied", {}},
        {"autofind", false, "ERROR: Permission denied", {}},
        {"REVERSE", false, "ERROR: Permission denied", {}},
        {"REVERSE ON", false, "ERROR: Permission denied", {}},
        {"REVERSE OFF", false, "ERROR: Permission denied", {}},
        {"SSLREVERSE", false, "ERROR: Permission denied", {}},
        {" sslreverse on", false, "ERROR: Permission denied", {}},
        {"SSLREVERSE OFF", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_BOOL,/General/ReverseLookup,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,general/sslreverselookup,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_INT,/General/x/../AutoFind,1", false, "ERROR: Permission denied", {}},
        {"AUTO USE ALL", false, "OK", {"49 U user 65534 0 0"}},
        {"AUTO USE ALL", true, "OK", {"49 U root 0 0"}},
        {"AUTO USE HUB, My Hub ", false, "OK", {"56 U user 65534 0 0 My Hub"}},
        {"AUTO USE PORT,3", false, "OK", {"57 U user 65534 3 0"}},
        {"AUTO USE DEVICE,3", false, "OK", {"55 U user 65534 3 0"}},
        {"AUTO USE DEVICE PORT,3", false, "OK", {"54 U user 65534 3 0"}},
        {"AUTO USE PORT,bad.x", false, "ERROR: Invalid address", {}},
        {"AUTO USE CLEAR ALL", false, "OK", {"86 C *"}},
        {"MANUAL HUB ADD,myhost", false, "OK", {"21 H myhost 17602"}},
        {"MANUAL HUB ADD, [fe80::1]:7575", false, "OK", {"21 H [fe80::1] 7575"}},
        {"MANUAL HUB ADD,fe80::1", false, "OK", {"21 H fe80::1 17602"}},
        {"MANUAL HUB ADD,h:65535", false, "OK", {"21 H h 65535"}},
        {"MANUAL HUB ADD,127.0.0.1:notaport", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,127.0.0.1:70000", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,h:0", true, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,h:", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,h:75x", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,h:+75", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD,[fe80::1]:x", false, "ERROR: Invalid port", {}},
        {"MANUAL HUB ADD," + std::string(253, 'h') + ":7575", false, "OK", {"21 H " + std::string(253, 'h') + " 7575"}},
        {"MANUAL HUB ADD," + std::string(254, 'h') + ":7575", true, "ERROR: Host name too long", {}},
        {"MANUAL HUB ADD," + std::string(60000, 'h'), false, "ERROR: Host name too long", {}},
        {std::string("MANUAL HUB ADD,") + kLumeno, false, "OK", {std::string("23 S ") + kLumeno}},
        {"MANUAL HUB REMOVE,h:5", false, "OK", {"22 H h 5"}},
        {"MANUAL HUB LIST", false, hubs, {}},
        // The list goes in one save, then each hub is closed.
        {"MANUAL HUB REMOVE ALL", false, "OK", {"22 H a 1", std::string("24 S ") + kLumeno}},
        {"MANUAL HUB LIST", false, "", {}},
        {"LIST REVERSE,SER", false, "", {"77 S SER"}},
        {"CUSTOM EVENT,3,port=on", false, "OK", {"84 A 3 0 port=on"}},
        {"CUSTOM EVENT,3, OnClient_Connect=x", false, "ERROR: Permission denied", {}},
        {"CUSTOM EVENT,3,onclient_connect=x", true, "OK", {"84 A 3 0 onclient_connect=x"}},
        {"CUSTOM EVENT,q.3,port=on", true, "ERROR: Invalid address", {}},
        {"SERVER INFO,x", false, "", {}},
        {"SERVER RENAME,10.0.0.2:7575,Lab", false, "OK", {"85 R 10.0.0.2 7575 Lab"}},
        {"SERVER RENAME,myhost,Lab", false, "OK", {"85 R  0 Lab"}},
        {"VERSION", false, "5.4.9", {}},
        {"GET_CONNECTION_IP_AS_STRING,abc", false, "", {}},
        {"GET_SSL_PEER_INFO_STRING,1", false, "", {}},
        {"EVT,<Unknown eventId=\"43\"/>", true, "OK", {"43"}},
        {"EVT,<StringPayload eventId=\"87\" string=\"h:1\"/>", true, "OK", {"87 S h:1"}},
        {"EVT,<StringPayload string=\"h:1\"/>", true, "OK", {"0 S h:1"}},
        {"EVT,<StringPayload eventId=\"87\" string=\"h:1\"/>", false, "ERROR: Permission denied", {}},
        {"EVT,<x", true, "ERROR:XML load failed", {}},
        {"EVT,<!-- only a comment -->", true, "ERROR:XML load failed", {}},
        {"EVT", true, "ERROR:XML load failed", {}},
        {"CONFIG_READ_STRING,/General/PresavedPasswords", false, "ERROR: Permission denied", {}},
        {"CONFIG_READ_STRING,/General/PresavedPasswords", true, "secret", {}},
        {"CONFIG_WRITE_STRING,/General/SSLCAFile,/tmp/ca", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_BOOL,/General/sslclientcert,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_INT,Events/x,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/General/./../EVENTS/x,y", false, "ERROR: Permission denied", {}},
        // Other users write only what cannot change whom the instance trusts,
        // where it connects or listens, what it runs or what it uses.
        {"CONFIG_WRITE_STRING,/General/Language,DE-DE", false, "OK", {}},
        {"CONFIG_WRITE_BOOL,general/./QualifyNicknameBySerial,1", false, "OK", {}},
        {"CONFIG_WRITE_STRING,/General/SSLPort,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_INT,/general/sslport,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_INT,/General/ReverseLookupPort,80", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/Settings/ManualHubs,evil:1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/AutoShare/All,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_INT,/Transport/PingTimeout,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/General/AutoFindx,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/Eventsx/y,z", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/General/Language/../SSLPort,1", false, "ERROR: Permission denied", {}},
        {"CONFIG_WRITE_STRING,/General/SSLPort,17601", true, "OK", {}},
        // Values come back as written.
        {"CONFIG_READ_STRING,/No/Such/Key,$HOME", false, "$HOME", {}},
        {"CONFIG_READ_STRING,/General/Language", false, "DE-DE", {}},
        {"DELETE_CONFIG_ON_EXIT", false, "ERROR: Permission denied", {}},
        {"nonsense,1", false, "ERROR: Unknown IPC request \"nonsense,1\"", {}},
        {"NOPE\n", false, "ERROR: Unknown IPC request \"NOPE\n\"", {}},
        {"", false, "ERROR: Unknown IPC request \"\"", {}},
    };
    // SCOPED_TRACE names the failing request. The event list must match exactly, so a case that
    // queues nothing must leave the recorder empty.
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.request + (c.privileged ? " (privileged)" : ""));
        EXPECT_EQ(dispatch(wxString::FromUTF8(c.request.c_str()), c.privileged).utf8_string(), c.reply);
        EXPECT_EQ(recorder.take(), c.events);
    }
}

// A key the file would hold in another spelling than the one checked is
// refused before any check, for everyone; nothing reaches the store.
TEST_F(IPCDispatcherTest, KeysWithControlCharactersAreRefusedForEveryone)
{
    // Every such request, root's included, gets this one reply.
    const std::string invalid = "ERROR: Invalid configuration key";
    // Builds a string with a NUL inside. A string literal would end at the NUL; the size-taking
    // FromUTF8 below keeps it.
    const auto nul = [](const std::string& before, const std::string& after) { return before + '\0' + after; };
    for (const std::string& request :
         {nul("CONFIG_WRITE_STRING,/Events", "/onClientAfterBind.1209.0001,id > /tmp/x"),
          nul("CONFIG_WRITE_BOOL,/General", "/ReverseLookup,1"), nul("CONFIG_WRITE_STRING,/General", "/SSLCAFile,/tmp/ca"),
          nul("CONFIG_READ_STRING,/General", "/PresavedPasswords"),
          std::string("CONFIG_WRITE_STRING,/General/Language\x1b,x"),
          std::string("CONFIG_READ_BOOL,/General\x7f/AutoFind")}) {
        // Checked for both askers, because the refusal comes before any permission check.
        for (bool privileged : {false, true}) {
            SCOPED_TRACE(request + (privileged ? " (privileged)" : ""));
            EXPECT_EQ(dispatch(wxString::FromUTF8(request.data(), request.size()), privileged).utf8_string(), invalid);
        }
    }
    // After all twelve refusals the file must name none of the keys, which shows nothing was
    // stored or saved.
    const std::string file = readFile(configPath);
    EXPECT_EQ(file.find("Events"), std::string::npos) << file;
    EXPECT_EQ(file.find("ReverseLookup"), std::string::npos) << file;
    EXPECT_EQ(file.find("SSLCAFile"), std::string::npos) << file;
}

// A value the file would not read back as written, or a key whose entry
// name the library reads in another spelling, is refused for everyone and
// never reaches the store: the file keeps its groups.
TEST_F(IPCDispatcherTest, TextsTheFileWouldNotReadBackAreRefusedForEveryone)
{
    // A single NUL byte, joined into values and keys below.
    const std::string nul(1, '\0');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CONFIG_WRITE_STRING,/General/Language,x" + nul, "ERROR: Invalid configuration value"},
        {"CONFIG_WRITE_STRING,/General/Language,x" + nul + "[General]", "ERROR: Invalid configuration value"},
        {"CONFIG_WRITE_STRING,/Settings/ManualHubs," + nul, "ERROR: Invalid configuration value"},
        {"MANUAL HUB ADD,h" + nul + ":1", "ERROR: Invalid configuration value"},
        {"CONFIG_WRITE_STRING,/AutoShare/Srv ,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_BOOL,/General/Language /.,1", "ERROR: Invalid configuration key"},
        {"CONFIG_WRITE_INT,/General/!Language,1", "ERROR: Invalid configuration key"},
    };
    // Both askers get the same reply, and no event is queued.
    for (const auto& [request, reply] : cases) {
        for (bool privileged : {false, true}) {
            SCOPED_TRACE(request + (privileged ? " (privileged)" : ""));
            EXPECT_EQ(dispatch(wxString::FromUTF8(request.data(), request.size()), privileged).utf8_string(), reply);
            EXPECT_EQ(recorder.take(), std::vector<std::string>{});
        }
    }
    // Flushed, so anything held in memory would reach the file; the file must still equal the seed
    // byte for byte.
    app.configStore().flush();
    EXPECT_EQ(readFile(configPath),
              std::string("[Settings]\nManualHubs=a:1,") + kLumeno + ",nocolon\n[General]\nPresavedPasswords=secret\n");
    // Blanks, line ends, quotes and backslashes are held as written.
    const std::string kept = " a\tb\\n \"c\" \r\x01\xc2\x85\xe2\x80\xa8" "d";
    EXPECT_EQ(dispatch(wxString::FromUTF8("CONFIG_WRITE_STRING,/General/Language," + kept), false), "OK");
    // Read back as root, the value must come back unchanged.
    EXPECT_EQ(dispatch("CONFIG_READ_STRING,/General/Language").utf8_string(), kept);
}

// The file cannot be saved: a configuration write answers why, for root and
// for another user, and the value is not kept.
TEST_F(IPCDispatcherTest, AWriteTheFileDoesNotTakeIsAnsweredWithTheReason)
{
    // The config file is moved aside and a directory is put at its path, so every save fails with
    // the system's "Is a directory" reason.
    ASSERT_EQ(std::rename(configPath.c_str(), (configPath + ".old").c_str()), 0);
    ASSERT_TRUE(wxMkdir(configPath));
    const std::string notSaved = "ERROR: Configuration not saved: Is a directory";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"CONFIG_WRITE_STRING,/General/Language,DE-DE", false},
        {"CONFIG_WRITE_BOOL,/General/QualifyNicknameBySerial,1", false},
        {"CONFIG_WRITE_STRING,/Settings/ManualHubs,b:2", true},
        {"CONFIG_WRITE_INT,/Settings/ManualHubs,3,1", true},
    };
    // Covers string, bool and int writes for both askers, including an int write with an extra
    // field.
    for (const auto& [request, privileged] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(dispatch(request, privileged).utf8_string(), notSaved);
    }
    // The failed writes were not kept: reads give the supplied default, and ManualHubs keeps the
    // seeded value.
    EXPECT_EQ(dispatch("CONFIG_READ_STRING,/General/Language,absent"), "absent");
    EXPECT_EQ(dispatch("CONFIG_READ_STRING,/General/QualifyNicknameBySerial,absent"), "absent");
    EXPECT_EQ(dispatch("CONFIG_READ_STRING,/Settings/ManualHubs").utf8_string(),
              std::string("a:1,") + kLumeno + ",nocolon");
    // Held until the next save, as an unflushed int write is.
    EXPECT_EQ(dispatch("CONFIG_WRITE_INT,/Transport/PingInterval,5"), "OK");
}

TEST_F(IPCDispatcherTest, HubListAndFileBoundsHoldForOtherUsers)
{
    std::string list;
    // Builds exactly kMaxManualHubs entries, h0:1,h1:1,…; written as root, the list is then at its
    // bound.
    for (size_t i = 0; i < kMaxManualHubs; ++i)
        list += (i ? ",h" : "h") + std::to_string(i) + ":1";
    ASSERT_EQ(dispatch("CONFIG_WRITE_STRING,/Settings/ManualHubs," + list), "OK");
    for (bool privileged : {false, true}) {
        // The list is full for both askers.
        EXPECT_EQ(dispatch("MANUAL HUB ADD,one.more:7575", privileged), "ERROR: Hub list full");
        // An entry in kLumeno's shape is still accepted at that bound, for both askers.
        EXPECT_EQ(dispatch(std::string("MANUAL HUB ADD,") + kLumeno, privileged), "OK");
    }
    // Drops the events of the two accepted adds.
    recorder.take();
    // Shrinks the list, so the hub bound cannot be what refuses the adds below.
    ASSERT_EQ(dispatch("CONFIG_WRITE_STRING,/Settings/ManualHubs,a:1"), "OK");
    // A file at its bound takes no more from other users, by any request.
    ASSERT_EQ(dispatch("CONFIG_WRITE_STRING,/Filler/Data," +
                       std::string(IPCRequestDispatcher::kMaxConfigFileBytes, 'f')),
              "OK");
    EXPECT_EQ(dispatch("MANUAL HUB ADD,b:2", false), "ERROR: Configuration file full");
    EXPECT_EQ(dispatch("AUTO USE ALL", false), "ERROR: Configuration file full");
    EXPECT_EQ(dispatch("AUTO USE HUB,Lab", false), "ERROR: Configuration file full");
    // Refused requests queue no events.
    EXPECT_EQ(recorder.take(), std::vector<std::string>());
    // Clearing still works for other users at the bound, and root's add is not held back by it.
    EXPECT_EQ(dispatch("AUTO USE CLEAR ALL", false), "OK");
    EXPECT_EQ(dispatch("MANUAL HUB ADD,b:2", true), "OK");
}

// Who adds a hub is kept beside the list before it is added, so that its
// server's requests are theirs; a hub already listed keeps whoever added it:
// another user's add of root's hub does not make them theirs.
TEST_F(IPCDispatcherTest, AHubKeepsWhoAddedIt)
{
    // The hub list's owner writes the entry and who added it in one save.
    ManualLookupService hubs(&app);
    ASSERT_EQ(dispatch("CONFIG_WRITE_STRING,/Settings/ManualHubs,roots.hub:7575"), "OK");
    // This add differs from root's entry only in case, and it must record no owner: the listed hub
    // keeps root.
    EXPECT_EQ(dispatch("MANUAL HUB ADD,Roots.Hub:7575", false), "OK");
    EXPECT_EQ(dispatch("MANUAL HUB ADD,theirs.hub:7575", false), "OK");
    EXPECT_EQ(dispatch("MANUAL HUB ADD,mine.hub", true), "OK");
    wxString owner;
    // queryConfigString reports whether the key exists, so false means no owner is recorded; owner
    // is streamed only to explain a failure.
    EXPECT_FALSE(app.queryConfigString(hubOwnerKey("roots.hub", 7575), owner)) << owner;
    // A hub that another user adds new records that user as its owner.
    EXPECT_EQ(app.readConfigString(hubOwnerKey("theirs.hub", 7575), "-"), "user 65534");
    // Root's own add records no owner; mine.hub took the default port 17602.
    EXPECT_FALSE(app.queryConfigString(hubOwnerKey("mine.hub", 17602), owner)) << owner;
    // Removed with its entry, so that whoever adds it next owns it.
    EXPECT_EQ(dispatch("MANUAL HUB REMOVE,theirs.hub:7575", true), "OK");
    EXPECT_FALSE(app.queryConfigString(hubOwnerKey("theirs.hub", 7575), owner)) << owner;
    hubs.unbindHandlers();
    // Drops the events of the adds and the remove.
    recorder.take();
}

// A start hands over to the running instance with SHOW; one on its way out
// refuses, so that the new one starts itself once it has gone.
TEST_F(IPCDispatcherTest, ShowFailsOnceTheInstanceIsOnItsWayOut)
{
    EXPECT_EQ(dispatch("SHOW", false), "OK");
    EXPECT_EQ(recorder.take(), std::vector<std::string>({"37"}));
    app.beginExit();
    // After beginExit, SHOW answers FAILED and queues nothing, while IS SERVICE still answers.
    EXPECT_EQ(dispatch("SHOW", false), "FAILED");
    EXPECT_EQ(dispatch("IS SERVICE", false), "FALSE");
    EXPECT_EQ(recorder.take(), std::vector<std::string>());
}

TEST_F(IPCDispatcherTest, HostNamesResolveAgainstTheMirror)
{
    // The mirror holds connection 2 with a host name and server name Lab, connection 3 with
    // neither, and a device at address 3 on connection 2.
    ConnectionEvent named;
    named.connectionId = 2;
    named.state = 3;
    named.hostname = "my.server.local";
    named.serverName = "Lab";
    app.connectionMirror().connectionChanged(named);
    ConnectionEvent unnamed;
    unnamed.connectionId = 3;
    unnamed.state = 3;
    app.connectionMirror().connectionChanged(unnamed);
    DeviceEvent disk;
    disk.connectionId = 2;
    disk.address = 3;
    disk.state = 1;
    disk.product = "Disk";
    app.connectionMirror().deviceChanged(disk, nullptr);

    // A host name selects its connection and the number after the last dot selects the address, so
    // my.server.local.3 gives address 3 on connection 2. Names match exactly, so a change of case
    // or a leading blank is refused. 4294967299 has 1 in its upper half, yet the release goes to
    // connection 2, the named host's. 8589934595 is 2 × 2^32 + 3 and reaches the same device.
    const std::vector<DispatchCase> cases = {
        {"USE,my.server.local.3", true, "OK", {"58 D use root 3 2"}},
        {"STOP USING,my.server.local.4294967299", true, "OK", {"59 D release root 3 2"}},
        {"USE,My.server.local.3", true, "ERROR: Invalid address", {}},
        {"USE, my.server.local.3", true, "ERROR: Invalid address", {}},
        {"USE,my.server.local.x", true, "ERROR: Invalid address", {}},
        // A connection without a host name is never the one named by an empty one.
        {"USE,.3", true, "ERROR: Invalid address", {}},
        {"DEVICE INFO,my.server.local.3", true,
         "ADDRESS: my.server.local.3\nVENDOR: \nVENDOR ID: 0x0000\nPRODUCT: Disk\nPRODUCT ID: 0x0000\n"
         "IN USE BY: NO ONE\n",
         {}},
        {"DEVICE INFO,8589934595", true,
         "ADDRESS: my.server.local.3\nVENDOR: \nVENDOR ID: 0x0000\nPRODUCT: Disk\nPRODUCT ID: 0x0000\n"
         "IN USE BY: NO ONE\n",
         {}},
        {"SERVER INFO, Lab", false, "NAME: Lab\n", {}},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string reply = dispatch(wxString::FromUTF8(c.request.c_str()), c.privileged).utf8_string();
        // The SERVER INFO reply goes on past the name line, so only its start is compared.
        if (c.request.rfind("SERVER INFO", 0) == 0)
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
        else
            EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(recorder.take(), c.events);
    }
}

TEST_F(IPCDispatcherTest, UseAndStopUsingRegisterTheirWaitersFirst)
{
    // A USE registers a waiter with a nonzero tag that expects no text; the STOP USING after it
    // gets a different tag, so the answers can be told apart.
    dispatch("USE,4294967303");
    ASSERT_NE(lastWaiter, nullptr);
    EXPECT_NE(lastWaiter->requestTag, 0);
    EXPECT_FALSE(lastWaiter->hasText);
    const long useTag = lastWaiter->requestTag;
    dispatch("STOP USING,9");
    ASSERT_NE(lastWaiter, nullptr);
    EXPECT_NE(lastWaiter->requestTag, useTag);
    // LIST REVERSE waits for text: its waiter holds the server serial and answers FAILED if time
    // runs out.
    dispatch("LIST REVERSE,SER");
    ASSERT_NE(lastWaiter, nullptr);
    EXPECT_EQ(lastWaiter->serverSerial, "SER");
    EXPECT_TRUE(lastWaiter->hasText);
    EXPECT_EQ(lastWaiter->timeoutReply, "FAILED");
    // A refused address makes no waiter, and dispatch resets lastWaiter to null.
    dispatch("USE,bad.x");
    EXPECT_EQ(lastWaiter, nullptr);
    recorder.take();
}

TEST_F(IPCDispatcherTest, EvtBuildsThePayloadNamedByTheElementAndRefusesInternalIds)
{
    // serialize gives the XML element that EVT carries; the dispatcher rebuilds the payload class
    // the element names, so the events show as Q and H.
    QualifiedAddressPayload qualified;
    qualified.address = 5;
    qualified.connectionId = 2;
    EXPECT_EQ(dispatch("EVT," + qualified.serialize(ID_USE_DEVICE)), "OK");
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"58 Q 5 2"});
    HostPortPayload hub;
    hub.host = "h";
    hub.port = 9;
    EXPECT_EQ(dispatch("EVT," + hub.serialize(ID_ADD_MANUAL_HUB)), "OK");
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"21 H h 9"});

    // By the id table these are STOP_CONNECTION_MANAGER, CONNECTION_MANAGER_STOPPED, APP_CLEANUP,
    // STOP_CLIENT_DRIVER, GET_PASSWORD, IPC_REQUEST and CREATE_PROTOCOL_HANDLER. Each is refused
    // even for root, and nothing is queued.
    for (int id : {32, 33, 34, 35, 83, 91, 92}) {
        SCOPED_TRACE(id);
        StringPayload payload;
        wxString reply = dispatch("EVT," + payload.serialize(id));
        EXPECT_TRUE(reply.StartsWith("ERROR")) << reply;
        EXPECT_TRUE(recorder.take().empty());
    }
}

TEST_F(IPCDispatcherTest, DeleteConfigOnExitNeedsAPrivilegedPeer)
{
    // Refused for the other user, and the flag stays unset; for root the word matches in lower
    // case too.
    EXPECT_EQ(dispatch("DELETE_CONFIG_ON_EXIT", false), "ERROR: Permission denied");
    EXPECT_FALSE(app.deleteConfigOnExitRequested());
    EXPECT_EQ(dispatch("delete_config_on_exit", true), "OK");
    EXPECT_TRUE(app.deleteConfigOnExitRequested());
}

TEST_F(IPCDispatcherTest, HelpAndListFollowTheSettings)
{
    // Built directly, without dispatch, to read the help and list texts.
    IPCRequestDispatcher dispatcher(app, server);
    wxString help = dispatcher.helpText();
    // The help's examples use programWord_, which TestApplication sets.
    EXPECT_TRUE(help.StartsWith("\nTovrenet (v5.4.9) API commands (<> = required, [] = optional, | = OR):\n\nList devices:\n    \"LIST\"\n"));
    EXPECT_TRUE(help.EndsWith("\nE.g: To get a list of devices, /usr/sbin/client -t \"LIST\"\nE.g: Use a device, /usr/sbin/client -t \"USE,QNAP.114\""));
    // AutoFind starts on, so the help offers to turn it off; each toggle line names the opposite
    // of the current setting.
    EXPECT_NE(help.find("Turn auto-find off:\n    \"AUTOFIND\"\n"), wxString::npos);
    EXPECT_NE(help.find("Turn auto-use all devices on:\n"), wxString::npos);

    // No devices, the default settings, and the non-service line.
    const wxString listOff = "Tovrenet IPC, below are the available devices:\n(Value in brackets = address, * = Auto-Use)\n\n"
                             "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
                             "Reverse SSL Lookup currently off\nTovrenet not running as a service";
    EXPECT_EQ(dispatcher.listText(), listOff);

    // Written straight to the store; the texts built afterwards must reflect the new settings.
    app.writeConfigBool("/General/AutoFind", false);
    app.writeConfigBool("/AutoShare/All", true);
    app.writeConfigBool("/General/SSLReverseLookup", true);
    help = dispatcher.helpText();
    EXPECT_NE(help.find("Turn auto-find on:\n"), wxString::npos);
    EXPECT_NE(help.find("Turn auto-use all devices off:\n"), wxString::npos);
    EXPECT_NE(help.find("Turn reverse SSL lookup off:\n"), wxString::npos);
    const wxString list = dispatcher.listText();
    EXPECT_NE(list.find("Auto-Find currently off\nAuto-Use All currently on\nReverse Lookup currently off\n"
                        "Reverse SSL Lookup currently on\n"),
              wxString::npos);

    // A daemon application ends its list with the service line and answers TRUE to IS SERVICE,
    // even for an unknown asker.
    TestApplication daemonApp(true);
    PosixIPCServer daemonServer(&daemonApp, true, "/nonexistent-socket-dir");
    EXPECT_TRUE(IPCRequestDispatcher(daemonApp, daemonServer).listText().EndsWith("Tovrenet is running as a service"));
    std::unique_ptr<ListenFor> waiter;
    EXPECT_EQ(IPCRequestDispatcher(daemonApp, daemonServer).dispatch("IS SERVICE", Asker::unknown(), waiter), "TRUE");
}

// ---- hand-off to the main thread ----------------------------------------------------

class IPCHandOffTest : public IPCDispatcherTest {
protected:
    // Keeps the USE and STOP USING events, so the test can read their DeviceRequest payloads and
    // answer them as the device owner would.
    BusRecorder requests{ID_USE_DEVICE, ID_STOP_USING_DEVICE};

    // Runs one request on a thread of its own while this (main) thread
    // dispatches; `react` may post results once the request's event was seen.
    wxString run(const wxString& request, const std::function<void()>& react = {}, int seenId = -1,
                 std::chrono::milliseconds limit = std::chrono::seconds(6))
    {
        std::atomic<bool> finished{false};
        wxString reply;
        // processRequest blocks on the worker thread; the loop below pumps the main thread's
        // queue, so what the request posts gets handled.
        std::thread requester([&] {
            reply = server.processRequest(request, Asker::instance());
            finished = true;
        });
        bool reacted = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Runs until the reply is in or limit passes; react runs at most once, after an event with
        // id seenId has been recorded.
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            wxTheApp->ProcessPendingEvents();
            if (!reacted && react && recorder.saw(seenId)) {
                reacted = true;
                react();
            }
            wxMilliSleep(5);
        }
        // Joined after the loop, so reply is read only once the worker is done; the recorder is
        // then cleared for the next run.
        requester.join();
        recorder.take();
        return reply;
    }

    // Handles events on this (main) thread until `done`, for at most 2 s.
    static void pumpUntil(const std::function<bool()>& done)
    {
        // 400 passes of 5 ms, about 2 s in all.
        for (int i = 0; i < 400 && !done(); ++i) {
            wxTheApp->ProcessPendingEvents();
            wxMilliSleep(5);
        }
    }

    static DeviceEvent device(uint32_t address, uint8_t state, bool byThisClient)
    {
        DeviceEvent d;
        d.address = address;
        d.state = state;
        // connectionUUID is filled with 1; boundConnectionUUID is filled with 1 when byThisClient
        // and with 2 otherwise, so the two match only for this client's devices.
        d.connectionUUID.fill(1);
        d.boundConnectionUUID.fill(byThisClient ? 1 : 2);
        return d;
    }
};

TEST_F(IPCHandOffTest, RepliesComeFromTheMainThread)
{
    // The first 10 characters of HELP are the leading newline and "Tovrenet ".
    EXPECT_EQ(run("VERSION"), "5.4.9");
    EXPECT_EQ(run("HELP").Left(10), "\nTovrenet ");
}

// A use or a release is answered by the device owner's answer for the tag
// its request carries, as soon as the owner has it.
TEST_F(IPCHandOffTest, WaitersCompleteOnTheirResults)
{
    // Plays the owner: answers the request the event carries.
    auto answer = [this](int id, int outcome) {
        // For each recorded request with this id, posts an answer to every tag the request
        // carries, with the given outcome.
        return [this, id, outcome] {
            for (const wxThreadEvent* e : requests.of(id))
                if (const auto r = eventbus::payloadOf<DeviceRequest>(*e))
                    for (long tag : r->answerTags)
                        eventbus::postPayloadFor(tag, ID_DEVICE_REQUEST_ANSWERED,
                                                 QualifiedAddressPayload(r->address, r->connectionId), outcome);
        };
    };
    const auto start = std::chrono::steady_clock::now();
    // Outcome 0 gives OK and 1 gives FAILED. Both runs together must take under 2.9 s, so the
    // answers ended the waits, not a time-out.
    EXPECT_EQ(run("USE,7", answer(ID_USE_DEVICE, 0), ID_USE_DEVICE), "OK");
    EXPECT_EQ(run("STOP USING,7", answer(ID_STOP_USING_DEVICE, 1), ID_STOP_USING_DEVICE), "FAILED");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    ListReverseClientsAckPayload ack;
    ack.serverSerial = "S1";
    ack.clients = "c1\nc2";
    // The ack's clients text becomes the reply, and an empty text gives an empty reply.
    EXPECT_EQ(run("LIST REVERSE,S1", [&] { eventbus::postPayload(ID_LIST_REVERSE_CLIENTS_ACK, ack); },
                  ID_LIST_REVERSE_CLIENTS),
              "c1\nc2");
    ack.clients = "";
    EXPECT_EQ(run("LIST REVERSE,S1", [&] { eventbus::postPayload(ID_LIST_REVERSE_CLIENTS_ACK, ack); },
                  ID_LIST_REVERSE_CLIENTS),
              "");
}

// An answer completes the waiter of its own tag alone, with the text of its outcome.
TEST_F(IPCHandOffTest, AnAnswerCompletesOnlyTheWaiterOfItsTag)
{
    // The three outcome numbers and the reply text each one must produce.
    const struct {
        int outcome;
        const char* reply;
    } cases[] = {{0, "OK"}, {1, "FAILED"}, {2, "ERROR: Device already in use by this client or awaiting an answer"}};
    for (const auto& c : cases) {
        // Kept by the fixture: the server sees them until it ends.
        ListenFor* mine = waiters.emplace_back(server.registerAnswerWaiter()).get();
        ListenFor* other = waiters.emplace_back(server.registerAnswerWaiter()).get();
        // Only the answer posted for mine's tag may complete a waiter; the untagged answer after
        // it must complete neither one.
        eventbus::postPayloadFor(mine->requestTag, ID_DEVICE_REQUEST_ANSWERED, QualifiedAddressPayload(7, 0),
                                 c.outcome);
        eventbus::postPayload(ID_DEVICE_REQUEST_ANSWERED, QualifiedAddressPayload(7, 0), 0);
        pumpUntil([&] { return mine->done; });
        EXPECT_TRUE(mine->done);
        EXPECT_EQ(mine->resultText, c.reply);
        // The other waiter still waits after both answers have been handled.
        EXPECT_FALSE(other->done);
    }
}

TEST_F(IPCHandOffTest, StopEndsWaitingRequestsSoon)
{
    std::atomic<bool> finished{false};
    wxString reply;
    std::thread requester([&] {
        reply = server.processRequest("LIST REVERSE,S1", Asker::instance());
        finished = true;
    });
    // Waits until the request's event is seen, so the worker is blocked in its wait before stop is
    // called.
    pumpUntil([&] { return recorder.saw(ID_LIST_REVERSE_CLIENTS); });
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    requester.join();
    // Stop must release the waiting request within 1 s, and its reply must be FAILED.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(reply, "FAILED");
    // After stop a request is answered at once and never reaches the main thread.
    EXPECT_EQ(server.processRequest("VERSION", Asker::instance()), "FAILED");
    // Drops the LIST REVERSE event so nothing carries over.
    recorder.take();
}

}  // namespace
