// qzcl-bench: the bridge's throughput and latency against a plain relay
// measured in the same run. Prints figures; it is not a test.
#include "BridgeRig.h"
#include "RawRelay.h"
#include "UrbPump.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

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

constexpr size_t URB_SIZE = 64 * 1024;
constexpr unsigned IN_FLIGHT = 8;
constexpr uint8_t BULK_EP = 1;       // OUT 0x01, IN 0x81
constexpr uint8_t INTERRUPT_EP = 2;  // OUT 0x02, IN 0x82
constexpr size_t INTERRUPT_PACKET = 64;
// The loopback device keeps at most 4 MiB of bulk data, so each OUT batch
// is read back before the next.
constexpr unsigned BATCH_URBS = 64;
constexpr unsigned MAX_BATCHES = 10000;

struct Plan {
    std::chrono::milliseconds bulkTime;  // per data kind, OUT and IN together
    unsigned roundTrips;
};

enum class DataKind { Random, Text };

struct Figures {
    double outMBps[2] = {0, 0};  // by DataKind
    double inMBps[2] = {0, 0};
    double p50us = 0;
    double p99us = 0;
};

std::vector<uint8_t> batchData(DataKind kind)
{
    std::vector<uint8_t> data(BATCH_URBS * URB_SIZE);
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
    std::optional<std::chrono::nanoseconds> o = pump.bulkOut(BULK_EP, BATCH_URBS, URB_SIZE, IN_FLIGHT, data);
    std::optional<std::chrono::nanoseconds> i =
        o ? pump.bulkIn(BULK_EP, BATCH_URBS, URB_SIZE, IN_FLIGHT, back) : std::nullopt;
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

std::optional<Figures> measure(int fd, uint32_t devid, const Plan& plan, std::string& error)
{
    UrbPump pump(fd, devid);
    Figures f;
    std::vector<uint8_t> back;
    for (DataKind kind : {DataKind::Random, DataKind::Text}) {
        const std::vector<uint8_t> data = batchData(kind);
        std::chrono::nanoseconds out{0};
        std::chrono::nanoseconds in{0};
        if (!batch(pump, data, back, out, in, error))  // warm-up, not counted
            return std::nullopt;
        out = in = std::chrono::nanoseconds{0};
        unsigned batches = 0;
        while (batches < MAX_BATCHES && (batches == 0 || out + in < plan.bulkTime)) {
            if (!batch(pump, data, back, out, in, error))
                return std::nullopt;
            ++batches;
        }
        const double bytes = static_cast<double>(batches) * data.size();
        f.outMBps[static_cast<int>(kind)] = bytes / seconds(out) / 1e6;
        f.inMBps[static_cast<int>(kind)] = bytes / seconds(in) / 1e6;
    }

    std::vector<double> trips;
    std::vector<uint8_t> packet(INTERRUPT_PACKET);
    const unsigned warmUp = 50;
    for (unsigned n = 0; n < warmUp + plan.roundTrips; ++n) {
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<uint8_t>(n + i);
        std::optional<std::chrono::nanoseconds> t = pump.interruptRoundTrip(INTERRUPT_EP, packet);
        if (!t) {
            error = pump.error();
            return std::nullopt;
        }
        if (n >= warmUp)
            trips.push_back(seconds(*t) * 1e6);
    }
    std::sort(trips.begin(), trips.end());
    auto at = [&](double q) { return trips[std::min(trips.size() - 1, static_cast<size_t>(q * trips.size()))]; };
    f.p50us = at(0.50);
    f.p99us = at(0.99);
    return f;
}

std::optional<Figures> measureRelay(const Plan& plan, std::string& error)
{
    RawRelay relay;
    if (!relay.start(error))
        return std::nullopt;
    return measure(relay.kernelSocket(), 0, plan, error);
}

std::optional<Figures> measureBridge(bool compressionOff, const Plan& plan, std::string& error)
{
    BridgeRig rig(compressionOff);
    if (!rig.start(error))
        return std::nullopt;
    return measure(rig.kernel().fd.get(), rig.kernel().devid, plan, error);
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
    };
    std::printf("%-30s %10s   %-22s %-22s\n", "", "relay", "bridge, default compr.", "bridge, compression off");
    for (const Row& r : rows) {
        const double base = r.value(relay);
        auto cell = [&](const Figures& f) {
            char text[40];
            std::snprintf(text, sizeof text, "%9.1f (x%.2f)", r.value(f), base > 0 ? r.value(f) / base : 0.0);
            return std::string(text);
        };
        std::printf("%-30s %10.1f   %-22s %-22s\n", r.name, base, cell(plain).c_str(), cell(raw).c_str());
    }
}

int run(bool quick)
{
    const Plan plan = quick ? Plan{300ms, 300} : Plan{3000ms, 3000};
    std::printf("qzcl bridge benchmark (%s run)\n", quick ? "quick" : "full");
    std::printf("bulk: URBs of %zu bytes, %u in flight, OUT batches of %u URBs read back IN; MB = 10^6 bytes\n",
                URB_SIZE, IN_FLIGHT, BATCH_URBS);
    std::printf("interrupt: %zu-byte OUT on 0x02, then IN on 0x82 bringing it back; %u round trips\n",
                INTERRUPT_PACKET, plan.roundTrips);
    std::printf("(xN) = figure / relay figure\n\n");
    std::fflush(stdout);

    std::string error;
    const auto started = Clock::now();
    std::optional<Figures> relay = measureRelay(plan, error);
    if (!relay) {
        std::fprintf(stderr, "relay: %s\n", error.c_str());
        return 1;
    }
    std::optional<Figures> plain = measureBridge(false, plan, error);
    if (!plain) {
        std::fprintf(stderr, "bridge, default compression: %s\n", error.c_str());
        return 1;
    }
    std::optional<Figures> raw = measureBridge(true, plan, error);
    if (!raw) {
        std::fprintf(stderr, "bridge, compression off: %s\n", error.c_str());
        return 1;
    }
    printTable(*relay, *plain, *raw);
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
        } else {
            std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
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
