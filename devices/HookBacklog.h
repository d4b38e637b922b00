#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

// The hook commands that wait to run, and which one runs next. Servers choose
// the ids that select hooks, so each connection has a share of its own: what
// one server's devices do cannot push out the hooks of another's. No thread
// and no log of its own; HookQueue runs it.
class HookBacklog {
public:
    static constexpr size_t kMaxWaiting = 64;
    static constexpr size_t kMaxPerConnection = 16;

    // Kept as UTF-8 so no text object is shared between threads.
    struct Entry {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        std::string key;
        std::string command;
    };

    struct Added {
        // The command will run.
        bool queued = false;
        // A command that will not run: the one given, or one of a connection
        // with a larger backlog pushed out for it.
        std::optional<Entry> dropped;
        // The first drop of that connection since its backlog last ran empty
        // (or the connection ended).
        bool firstDrop = false;
    };

    // A command for the same device and key as one still waiting takes its
    // place at the end (so the last moment of a device runs last); else it is
    // added when its connection is within its share and the whole within
    // kMaxWaiting, where the newest command of the largest backlog makes room
    // for one of a smaller backlog.
    Added add(Entry entry);
    // The next to run: connections take turns, each in its own order.
    std::optional<Entry> next();
    // The connection's drops are told again from now on.
    void connectionEnded(uint16_t connectionId);
    void clear();
    size_t size() const { return size_; }

private:
    // Whose backlog is largest; the lowest id among equals.
    std::map<uint16_t, std::deque<Entry>>::iterator largest();
    bool noteDrop(uint16_t connectionId);

    std::map<uint16_t, std::deque<Entry>> waiting_;
    size_t size_ = 0;
    std::optional<uint16_t> lastServed_;
    std::set<uint16_t> dropTold_;
};
