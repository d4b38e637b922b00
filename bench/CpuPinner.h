#pragma once

#include <string>

// Spreads the benchmark's busy threads over CPUs of their own, by role, for
// runs whose figures should not depend on where the scheduler wakes a
// thread (on machines whose CPUs show it no cache topology it tends to wake
// a thread on its waker's CPU, so two stages of a path take turns). The
// relay's and the bridge's threads of the same role share a CPU; only one
// path runs at a time.
class CpuPinner {
public:
    // Off until enabled; false with the reason when the CPUs this process may
    // use cannot be read.
    static bool enable(std::string& error);
    static bool enabled();
    // How many CPUs the roles are spread over.
    static unsigned cpuCount();
    // Every thread alive now: a thread with a role goes to its role's CPU,
    // any other may run on every CPU again (threads inherit their creator's
    // CPU).
    static void pinKnownThreads();
    // The calling thread, by its role name; nothing when pinning is off.
    static void pinThisThread(const std::string& role);
};
