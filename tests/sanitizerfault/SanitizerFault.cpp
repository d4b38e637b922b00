// A program with one fault each sanitizer build reports: a data race in the
// thread checker's build, a read past a heap block in the address checker's.
// In a build without either it does nothing.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

int shared = 0;

[[maybe_unused]] void meetThenWrite(std::atomic<int>& arrived)
{
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
    }
    for (int i = 0; i < 1000; ++i)
        ++shared;
}

}  // namespace

int main()
{
#if defined(__SANITIZE_THREAD__)
    // Several rounds, each a race of its own: on one loaded run a single
    // round left no report. The first report ends the program.
    for (int round = 0; round < 8; ++round) {
        std::atomic<int> arrived{0};
        std::thread first(meetThenWrite, std::ref(arrived));
        std::thread second(meetThenWrite, std::ref(arrived));
        first.join();
        second.join();
    }
#elif defined(__SANITIZE_ADDRESS__)
    auto block = std::make_unique<volatile char[]>(8);
    shared = block[8];
#endif
    std::printf("%d\n", shared);
    return 0;
}
