#include "CpuPinner.h"

#include "ThreadLedger.h"

#include <sched.h>

#include <map>
#include <vector>

namespace {

bool on = false;
std::vector<int> cpus;  // the CPUs this process may use, in order
cpu_set_t allowed;

// Each busy role's slot in `cpus`; a role with two threads (the relay's
// copy threads, one each way) takes its slots in thread id order.
const std::map<std::string, std::vector<unsigned>>& roleSlots()
{
    static const std::map<std::string, std::vector<unsigned>> slots = {
        {"qzcl-bench", {0}},  // the main thread: reads the kernel's answers
        {"kernel-pump", {1}},
        {"qzcl-usbip-rx", {2}},
        {"relay-copy", {2, 4}},
        {"qzcl-conn-tx", {3}},
        {"qzcl-conn-rx", {4}},
        {"simserver", {5}},
        {"relay-peer", {5}},
        {"qzcl-driver-tx", {6}},
    };
    return slots;
}

void pin(pid_t tid, unsigned slot)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[slot % cpus.size()], &one);
    sched_setaffinity(tid, sizeof one, &one);
}

}  // namespace

bool CpuPinner::enable(std::string& error)
{
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        error = "the CPUs this process may use cannot be read";
        return false;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    if (cpus.empty()) {
        error = "no CPU to pin to";
        return false;
    }
    on = true;
    return true;
}

bool CpuPinner::enabled()
{
    return on;
}

unsigned CpuPinner::cpuCount()
{
    return static_cast<unsigned>(cpus.size());
}

void CpuPinner::pinKnownThreads()
{
    if (!on)
        return;
    std::map<std::string, size_t> taken;
    for (const auto& [tid, counters] : ThreadLedger::take()) {
        auto role = roleSlots().find(counters.name);
        if (role == roleSlots().end()) {
            sched_setaffinity(tid, sizeof allowed, &allowed);
            continue;
        }
        const std::vector<unsigned>& slots = role->second;
        pin(tid, slots[taken[counters.name]++ % slots.size()]);
    }
}

void CpuPinner::pinThisThread(const std::string& role)
{
    if (!on)
        return;
    auto it = roleSlots().find(role);
    if (it != roleSlots().end())
        pin(0, it->second.front());
}
