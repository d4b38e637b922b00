#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

// The process's threads' own counters, read from /proc/self/task: time on
// a CPU (schedstat) and context switches (status), by thread. Threads are
// told apart by name, so each part of the benchmark names its threads.
class ThreadLedger {
public:
    struct Counters {
        std::string name;
        uint64_t cpuNs = 0;
        uint64_t voluntary = 0;
        uint64_t involuntary = 0;
    };
    using Snapshot = std::map<pid_t, Counters>;

    // Every thread alive now.
    static Snapshot take();

    // What the threads whose name `belongs` accepts did between two
    // snapshots (`belongs` gets the thread id and name); a thread born in between counts from zero. Threads that
    // ended in between are lost, so take `after` before any of them end.
    struct Sum {
        double cpuNs = 0;
        double voluntary = 0;
        double involuntary = 0;
        unsigned threads = 0;  // threads that switched at least once
        Sum& operator+=(const Sum& other);
    };
    template <typename Belongs>
    static Sum between(const Snapshot& before, const Snapshot& after, Belongs belongs)
    {
        Sum sum;
        for (const auto& [tid, now] : after) {
            if (!belongs(tid, now.name))
                continue;
            Counters was;
            auto it = before.find(tid);
            if (it != before.end())
                was = it->second;
            sum.cpuNs += static_cast<double>(now.cpuNs - was.cpuNs);
            sum.voluntary += static_cast<double>(now.voluntary - was.voluntary);
            sum.involuntary += static_cast<double>(now.involuntary - was.involuntary);
            if (now.voluntary != was.voluntary || now.involuntary != was.involuntary)
                ++sum.threads;
        }
        return sum;
    }

    // Names the calling thread (at most 15 characters are kept) and, when
    // pinning is on, pins it by that name.
    static void nameThisThread(const char* name);
};
