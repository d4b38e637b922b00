// qzcl-bench: the bridge's throughput and latency against a plain relay
// measured in the same run. Prints figures; it is not a test.
#include "BridgeRig.h"
#include "CpuPinner.h"
#include "RawRelay.h"
#include "ThreadLedger.h"
#include "UrbPump.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kUrbSize = 64 * 1024;
constexpr unsigned kInFlight = 8;
constexpr uint8_t kBulkEp = 1;       // OUT 0x01, IN 0x81
constexpr uint8_t kInterruptEp = 2;  // OUT 0x02, IN 0x82
constexpr size_t kInterruptPacket = 64;
// The loopback device keeps at most 4 MiB of bulk data, so each OUT batch
// is read back before the next.
constexpr unsigned kBatchUrbs = 64;

struct Plan {
    unsigned rounds;
    unsigned batchPairsPerRound;  // per data kind
    unsigned tripsPerRound;
};

enum class DataKind { Random, Text };

// What one path gathered over all rounds.
struct Tally {
    std::chrono::nanoseconds out[2]{};  // by DataKind
    std::chrono::nanoseconds in[2]{};
    double bytes[2] = {0, 0};           // each way
    std::vector<double> trips;          // microseconds
    // The threads' own counters over the slices, and the URBs they carried.
    ThreadLedger::Sum client;
    ThreadLedger::Sum server;
    double urbs = 0;
};

// Whose a thread is: the kernel's side (the main thread and the pump's
// sender) is nobody's; the relay's peer and the simulated server name their
// threads; every other thread is the client's (the client's threads carry
// the name of the thread that made them).
bool kernelThread(pid_t tid, const std::string& name)
{
    return tid == getpid() || name == "kernel-pump";
}
bool serverThread(pid_t, const std::string& name)
{
    return name == "relay-peer" || name == "simserver";
}
bool clientThread(pid_t tid, const std::string& name)
{
    return !kernelThread(tid, name) && !serverThread(tid, name);
}

// Counts what the threads do from construction to account().
class SliceLedger {
public:
    explicit SliceLedger(const UrbPump& pump) : pump_(pump), urbs_(pump.submitted()), before_(ThreadLedger::take()) {}
    void account(Tally& tally)
    {
        const ThreadLedger::Snapshot after = ThreadLedger::take();
        tally.client += ThreadLedger::between(before_, after, clientThread);
        tally.server += ThreadLedger::between(before_, after, serverThread);
        tally.urbs += static_cast<double>(pump_.submitted() - urbs_);
    }

private:
    const UrbPump& pump_;
    uint32_t urbs_;
    ThreadLedger::Snapshot before_;
};

struct Figures {
    double outMBps[2] = {0, 0};  // by DataKind
    double inMBps[2] = {0, 0};
    double p50us = 0;
    double p99us = 0;
    // Per URB.
    double clientCpuUs = 0;
    double clientVoluntary = 0;
    double clientInvoluntary = 0;
    double serverCpuUs = 0;
    double serverVoluntary = 0;
    double serverInvoluntary = 0;
};

std::vector<uint8_t> batchData(DataKind kind)
{
    std::vector<uint8_t> data(kBatchUrbs * kUrbSize);
    if (kind == DataKind::Random) {
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data[i], &x, 8);
        }
    } else {
        // Log-like records: what a serial or sensor device sends, and what
        // LZ4 shrinks well.
        size_t at = 0;
        for (unsigned n = 0; at < data.size(); ++n) {
            char line[64];
            int length = std::snprintf(line, sizeof line, "sample %08u channel %u value %5u status OK\n", n, n % 4,
                                       (n * 37) % 50000);
            for (int i = 0; i < length && at < data.size(); ++i)
                data[at++] = static_cast<uint8_t>(line[i]);
        }
    }
    return data;
}

double seconds(std::chrono::nanoseconds t)
{
    return std::chrono::duration<double>(t).count();
}

// One OUT batch then the same bytes back IN; false with the pump's reason.
bool batch(UrbPump& pump, const std::vector<uint8_t>& data, std::vector<uint8_t>& back, std::chrono::nanoseconds& out,
           std::chrono::nanoseconds& in, std::string& error)
{
    std::optional<std::chrono::nanoseconds> o = pump.bulkOut(kBulkEp, kBatchUrbs, kUrbSize, kInFlight, data);
    std::optional<std::chrono::nanoseconds> i =
        o ? pump.bulkIn(kBulkEp, kBatchUrbs, kUrbSize, kInFlight, back) : std::nullopt;
    if (!o || !i) {
        error = pump.error();
        return false;
    }
    if (back != data) {
        error = "bulk IN did not bring back the bytes sent OUT";
        return false;
    }
    out += *o;
    in += *i;
    return true;
}

// One round's share of a path's traffic: an untimed warm-up, then the
// bulk batches of both data kinds and the interrupt round trips.
bool slice(UrbPump& pump, const std::vector<uint8_t> (&data)[2], const Plan& plan, Tally& tally, std::string& error)
{
    SliceLedger ledger(pump);
    std::vector<uint8_t> back;
    std::chrono::nanoseconds ignored[2]{};
    if (!batch(pump, data[0], back, ignored[0], ignored[1], error))
        return false;
    for (int kind = 0; kind < 2; ++kind) {
        for (unsigned n = 0; n < plan.batchPairsPerRound; ++n) {
            if (!batch(pump, data[kind], back, tally.out[kind], tally.in[kind], error))
                return false;
            tally.bytes[kind] += static_cast<double>(data[kind].size());
        }
    }
    std::vector<uint8_t> packet(kInterruptPacket);
    const unsigned warmUp = 20;
    for (unsigned n = 0; n < warmUp + plan.tripsPerRound; ++n) {
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<uint8_t>(n + i);
        std::optional<std::chrono::nanoseconds> t = pump.interruptRoundTrip(kInterruptEp, packet);
        if (!t) {
            error = pump.error();
            return false;
        }
        if (n >= warmUp)
            tally.trips.push_back(seconds(*t) * 1e6);
    }
    // Before the bridge's threads end with its rig.
    ledger.account(tally);
    return true;
}

// A fresh bridge for each round: its connection reads the compression limit
// when it is made.
bool bridgeSlice(bool compressionOff, const std::vector<uint8_t> (&data)[2], const Plan& plan, Tally& tally,
                 std::string& error)
{
    BridgeRig rig(compressionOff);
    if (!rig.start(error))
        return false;
    CpuPinner::pinKnownThreads();
    UrbPump pump(rig.kernel().fd.get(), rig.kernel().devid);
    return slice(pump, data, plan, tally, error);
}

Figures figuresOf(Tally& t)
{
    Figures f;
    for (int kind = 0; kind < 2; ++kind) {
        f.outMBps[kind] = t.bytes[kind] / seconds(t.out[kind]) / 1e6;
        f.inMBps[kind] = t.bytes[kind] / seconds(t.in[kind]) / 1e6;
    }
    std::sort(t.trips.begin(), t.trips.end());
    auto at = [&](double q) {
        return t.trips[std::min(t.trips.size() - 1, static_cast<size_t>(q * static_cast<double>(t.trips.size())))];
    };
    f.p50us = at(0.50);
    f.p99us = at(0.99);
    const double urbs = t.urbs > 0 ? t.urbs : 1;
    f.clientCpuUs = t.client.cpuNs / 1e3 / urbs;
    f.clientVoluntary = t.client.voluntary / urbs;
    f.clientInvoluntary = t.client.involuntary / urbs;
    f.serverCpuUs = t.server.cpuNs / 1e3 / urbs;
    f.serverVoluntary = t.server.voluntary / urbs;
    f.serverInvoluntary = t.server.involuntary / urbs;
    return f;
}

void printTable(const Figures& relay, const Figures& plain, const Figures& raw)
{
    struct Row {
        const char* name;
        std::function<double(const Figures&)> value;
    };
    const Row rows[] = {
        {"bulk OUT, random data  (MB/s)", [](const Figures& f) { return f.outMBps[0]; }},
        {"bulk IN,  random data  (MB/s)", [](const Figures& f) { return f.inMBps[0]; }},
        {"bulk OUT, text data    (MB/s)", [](const Figures& f) { return f.outMBps[1]; }},
        {"bulk IN,  text data    (MB/s)", [](const Figures& f) { return f.inMBps[1]; }},
        {"interrupt round trip p50 (us)", [](const Figures& f) { return f.p50us; }},
        {"interrupt round trip p99 (us)", [](const Figures& f) { return f.p99us; }},
        {"per URB: client CPU (us)", [](const Figures& f) { return f.clientCpuUs; }},
        {"  client voluntary switches", [](const Figures& f) { return f.clientVoluntary; }},
        {"  client involuntary switches", [](const Figures& f) { return f.clientInvoluntary; }},
        {"per URB: server CPU (us)", [](const Figures& f) { return f.serverCpuUs; }},
        {"  server voluntary switches", [](const Figures& f) { return f.serverVoluntary; }},
        {"  server involuntary switches", [](const Figures& f) { return f.serverInvoluntary; }},
    };
    std::printf("%-30s %10s   %-22s %-22s\n", "", "relay", "bridge, default compr.", "bridge, compression off");
    for (const Row& r : rows) {
        const double base = r.value(relay);
        auto cell = [&](const Figures& f, bool small) {
            char text[40];
            std::snprintf(text, sizeof text, small ? "%9.2f (x%.2f)" : "%9.1f (x%.2f)", r.value(f),
                          base > 0 ? r.value(f) / base : 0.0);
            return std::string(text);
        };
        const bool small = base < 10 && r.value(plain) < 10 && r.value(raw) < 10;
        std::printf(small ? "%-30s %10.2f   %-22s %-22s\n" : "%-30s %10.1f   %-22s %-22s\n", r.name, base,
                    cell(plain, small).c_str(), cell(raw, small).c_str());
    }
}

int run(bool quick)
{
    const Plan plan = quick ? Plan{3, 1, 100} : Plan{16, 2, 200};
    std::printf("qzcl bridge benchmark (%s run)\n", quick ? "quick" : "full");
    std::printf("bulk: URBs of %zu bytes, %u in flight; each OUT batch of %u URBs is read back IN; MB = 10^6 bytes\n",
                kUrbSize, kInFlight, kBatchUrbs);
    std::printf("interrupt: %zu-byte OUT on 0x02, then IN on 0x82 bringing it back; %u round trips per path\n",
                kInterruptPacket, plan.rounds * plan.tripsPerRound);
    std::printf("%u rounds, the three paths taking turns in each; (xN) = figure / relay figure\n", plan.rounds);
    if (CpuPinner::enabled())
        std::printf("threads pinned by role over %u CPUs (main, pump, receive/send stages and server apart)\n",
                    CpuPinner::cpuCount());
    std::printf("\n");
    std::fflush(stdout);

    const std::vector<uint8_t> data[2] = {batchData(DataKind::Random), batchData(DataKind::Text)};
    const char* const names[3] = {"relay", "bridge, default compression", "bridge, compression off"};
    Tally tallies[3];
    std::string error;
    const auto started = Clock::now();
    RawRelay relay;
    if (!relay.start(error)) {
        std::fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }
    CpuPinner::pinKnownThreads();
    UrbPump relayPump(relay.kernelSocket(), 0);
    for (unsigned round = 0; round < plan.rounds; ++round) {
        // Each path goes first in turn, so a change in the machine's load
        // falls on all three alike.
        for (unsigned turn = 0; turn < 3; ++turn) {
            const unsigned path = (round + turn) % 3;
            const bool ok = path == 0 ? slice(relayPump, data, plan, tallies[0], error)
                                      : bridgeSlice(path == 2, data, plan, tallies[path], error);
            if (!ok) {
                std::fprintf(stderr, "%s: %s\n", names[path], error.c_str());
                return 1;
            }
        }
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");
    printTable(figuresOf(tallies[0]), figuresOf(tallies[1]), figuresOf(tallies[2]));
    std::printf("\nper URB: each thread's own CPU time and context switches (/proc/self/task) over all slices,\n"
                "divided by the URBs submitted; client = the relay's copy threads or the bridge's threads,\n"
                "server = the relay's echo peer or the simulated server\n");
    std::printf("\n%.1f s in all\n", seconds(Clock::now() - started));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--pin") == 0) {
            std::string error;
            if (!CpuPinner::enable(error)) {
                std::fprintf(stderr, "--pin: %s\n", error.c_str());
                return 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--pin]\n", argv[0]);
            return 2;
        }
    }
    wxApp::SetInstance(new wxAppConsole());
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the wxWidgets library did not start\n");
        return 1;
    }
    // Warnings and errors only: the bridge's informational lines would
    // drown the figures.
    delete wxLog::SetActiveTarget(new wxLogStderr());
    wxLog::SetLogLevel(wxLOG_Warning);
    int status = run(quick);
    wxLog::FlushActive();
    wxEntryCleanup();
    return status;
}
