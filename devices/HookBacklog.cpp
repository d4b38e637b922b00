/*
 * Queues hook commands in one deque per (asker, server) share, capped per share and in total, and
 * hands them out in turn: first across askers, then across the servers of the chosen asker. add
 * first lets a command replace its own waiting copy, then applies the caps, pushing out the newest
 * command of the largest share when a smaller share needs room. next pops the front of the chosen
 * share and records who was served, so turn picks the one after. dropTold_ allows one drop report
 * per share until that share runs empty.
 */
#include "devices/HookBacklog.h"

#include <algorithm>
#include <utility>

HookBacklog::Added HookBacklog::add(Entry entry)
{
    Added result;
    const Share share{entry.asker, entry.server};
    // A replacement keeps the count as it was, so it is never refused.
    const bool replaces = takeSame(entry);
    // operator[] may create an empty deque for a new share; the per-share refusal needs a full
    // deque, and the total refusal below erases an empty one.
    std::deque<Entry>& own = waiting_[share];
    if (!replaces && own.size() >= kMaxPerShare) {
        result.firstDrop = noteDrop(share);
        result.dropped = std::move(entry);
        return result;
    }
    if (!replaces && size_ >= kMaxWaiting) {
        const auto fullest = largest();
        // With 64 waiting in four shares of 16 and a new share of 0, the first 16-share loses its
        // newest command; if own already ties the largest, the new command is refused instead of
        // pushing out an equal.
        if (fullest->second.size() <= own.size()) {
            if (own.empty())
                waiting_.erase(share);
            result.firstDrop = noteDrop(share);
            result.dropped = std::move(entry);
            return result;
        }
        result.firstDrop = noteDrop(fullest->first);
        result.dropped = std::move(fullest->second.back());
        fullest->second.pop_back();
        --size_;
        if (fullest->second.empty())
            waiting_.erase(fullest);
    }
    own.push_back(std::move(entry));
    ++size_;
    result.queued = true;
    return result;
}

bool HookBacklog::takeSame(const Entry& entry)
{
    for (auto share = waiting_.begin(); share != waiting_.end(); ++share) {
        std::deque<Entry>& entries = share->second;
        // The server is not compared, so a command may replace one of the same asker waiting in
        // another share.
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.asker == entry.asker && e.connectionId == entry.connectionId && e.address == entry.address &&
                   e.key == entry.key;
        });
        if (same == entries.end())
            continue;
        entries.erase(same);
        --size_;
        if (entries.empty())
            waiting_.erase(share);
        return true;
    }
    return false;
}

HookBacklog::Shares::iterator HookBacklog::turn()
{
    // The askers take turns: the first waiting one after the one served last.
    auto first = waiting_.begin();
    if (lastAsker_) {
        const Asker last = *lastAsker_;
        // Shares sort by asker, then server, so the first share with a greater asker is that
        // asker's first share; with none greater the turn wraps to the start.
        const auto later =
            std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& s) { return last < s.first.first; });
        if (later != waiting_.end())
            first = later;
    }
    // Within one asker the servers take turns.
    const Asker asker = first->first.first;
    const auto served = lastServer_.find(asker);
    if (served != lastServer_.end()) {
        const auto next = waiting_.upper_bound(Share{asker, served->second});
        if (next != waiting_.end() && next->first.first == asker)
            return next;
    }
    return first;
}

std::optional<HookBacklog::Entry> HookBacklog::next()
{
    if (waiting_.empty())
        return std::nullopt;
    const auto share = turn();
    Entry entry = std::move(share->second.front());
    share->second.pop_front();
    --size_;
    lastAsker_ = share->first.first;
    lastServer_[share->first.first] = share->first.second;
    if (share->second.empty()) {
        // A share that empties loses its drop mark, so its next overflow is logged again.
        dropTold_.erase(share->first);
        waiting_.erase(share);
    }
    return entry;
}

void HookBacklog::clear()
{
    waiting_.clear();
    size_ = 0;
    lastAsker_.reset();
    lastServer_.clear();
    dropTold_.clear();
}

HookBacklog::Shares::iterator HookBacklog::largest()
{
    return std::max_element(waiting_.begin(), waiting_.end(),
                            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
}

bool HookBacklog::noteDrop(const Share& share)
{
    return dropTold_.insert(share).second;
}
