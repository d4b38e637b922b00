#pragma once

#include "core/Asker.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

// The hook commands that wait to run, and which one runs next. Servers choose
// the ids that select hooks and any local user may ask for devices, so the
// commands are shared out by who asked and by server: what another user or
// one server's devices do cannot push out or hold up the hooks of root's
// requests, however many hubs they bring or however often a server
// reconnects. No thread and no log of its own; HookQueue runs it.
class HookBacklog {
public:
    static constexpr size_t kMaxWaiting = 64;
    static constexpr size_t kMaxPerShare = 16;

    // Kept as UTF-8 so no text object is shared between threads.
    struct Entry {
        Asker asker;
        // The server (its hub entry, or the address it came from): its
        // connections, one after another, share one turn.
        std::string server;
        uint16_t connectionId = 0;
        uint32_t address = 0;
        std::string key;
        std::string command;
    };
    // Whose turn a command takes.
    using Share = std::pair<Asker, std::string>;

    struct Added {
        // The command will run.
        bool queued = false;
        // A command that will not run: the one given, or one of a larger
        // share pushed out for it.
        std::optional<Entry> dropped;
        // The first drop of that share since its backlog last ran empty.
        bool firstDrop = false;
    };

    // A command for the same device and key as one of the same asker still
    // waiting takes its place at the end (so the last moment of a device runs last); else it is
    // added when its share is within kMaxPerShare and the whole within
    // kMaxWaiting, where the newest command of the largest share makes room
    // for one of a smaller share.
    Added add(Entry entry);
    // The next to run: the askers take turns, and within each the servers,
    // each share in its own order.
    std::optional<Entry> next();
    void clear();
    size_t size() const { return size_; }

private:
    using Shares = std::map<Share, std::deque<Entry>>;
    // Takes out a waiting command of the same device and key; true when there was one.
    bool takeSame(const Entry& entry);
    // Whose backlog is largest; the first among equals.
    Shares::iterator largest();
    bool noteDrop(const Share& share);
    // The share whose turn it is, among those waiting.
    Shares::iterator turn();

    Shares waiting_;
    size_t size_ = 0;
    std::optional<Asker> lastAsker_;
    std::map<Asker, std::string> lastServer_;
    std::set<Share> dropTold_;
};
