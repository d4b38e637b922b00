// Two faults between threads the client starts, for the thread checker to
// report with the test command's own settings: "race" has two threads write
// one plain int, "inversion" has two threads take two locks in opposite
// orders. Prints "no report" if the checker let it finish.
#include "core/JoinableThread.h"

#include <wx/init.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

int shared = 0;

// Both threads pass this first, so neither's writes are ordered after the
// other's.
void meetThenWrite(std::atomic<int>& arrived)
{
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
    }
    for (int i = 0; i < 1000; ++i)
        ++shared;
}

void raceOnAPlainInt()
{
    std::atomic<int> arrived{0};
    JoinableThread first(meetThenWrite, std::ref(arrived));
    JoinableThread second(meetThenWrite, std::ref(arrived));
    first.join();
    second.join();
}

std::mutex lockA;
std::mutex lockB;

void takeInOrder(std::mutex& outer, std::mutex& inner)
{
    std::lock_guard<std::mutex> holdOuter(outer);
    std::lock_guard<std::mutex> holdInner(inner);
}

// One after the other, so the run cannot hang; the checker judges the order.
void takeLocksInOppositeOrders()
{
    JoinableThread first(takeInOrder, std::ref(lockA), std::ref(lockB));
    first.join();
    JoinableThread second(takeInOrder, std::ref(lockB), std::ref(lockA));
    second.join();
}

}  // namespace

int main(int argc, char** argv)
{
    wxInitializer library;
    if (!library.IsOk() || argc != 2)
        return 2;
    JoinableThread::makeLibraryLocks();
    if (std::strcmp(argv[1], "race") == 0)
        raceOnAPlainInt();
    else if (std::strcmp(argv[1], "inversion") == 0)
        takeLocksInOppositeOrders();
    else
        return 2;
    std::puts("no report");
    return 0;
}
