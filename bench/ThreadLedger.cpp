/*
 * take() walks /proc/self/task and reads each thread's name, CPU time and context-switch counts
 * into a snapshot keyed by thread id. nameThisThread() sets the calling thread's name within
 * Linux's 15-character limit, then lets CpuPinner pin it by that name.
 */
#include "ThreadLedger.h"

#include "CpuPinner.h"

#include <dirent.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so its counters read as 0.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t statusField(const std::string& status, const char* key)
{
    const size_t at = status.find(key);
    // Keys start with a newline, so they match only at a line start; "\nvoluntary_ctxt_switches:"
    // cannot match inside "nonvoluntary_ctxt_switches:". A missing key gives 0.
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

ThreadLedger::Sum& ThreadLedger::Sum::operator+=(const Sum& other)
{
    cpuNs += other.cpuNs;
    voluntary += other.voluntary;
    involuntary += other.involuntary;
    threads += other.threads;
    return *this;
}

ThreadLedger::Snapshot ThreadLedger::take()
{
    Snapshot snapshot;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), closedir);
    if (!dir)
        return snapshot;
    while (const dirent* entry = readdir(dir.get())) {
        // Skips "." and "..".
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        Counters c;
        c.name = readFile(base + "/comm");
        if (!c.name.empty() && c.name.back() == '\n')
            c.name.pop_back();
        // The first schedstat field is the thread's time on a CPU in nanoseconds; strtoull stops
        // at the following space.
        c.cpuNs = std::strtoull(readFile(base + "/schedstat").c_str(), nullptr, 10);
        const std::string status = readFile(base + "/status");
        c.voluntary = statusField(status, "\nvoluntary_ctxt_switches:");
        c.involuntary = statusField(status, "\nnonvoluntary_ctxt_switches:");
        snapshot[static_cast<pid_t>(std::atoi(entry->d_name))] = c;
    }
    return snapshot;
}

void ThreadLedger::nameThisThread(const char* name)
{
    // 15 characters plus NUL is the thread-name limit; the zeroed buffer and size-1 copy keep it
    // terminated.
    char shortName[16] = {};
    std::strncpy(shortName, name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
    // A thread made by a pinned one would stay on its maker's CPU.
    CpuPinner::pinThisThread(shortName);
}
