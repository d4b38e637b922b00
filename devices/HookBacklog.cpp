#include "devices/HookBacklog.h"

#include <algorithm>
#include <utility>

HookBacklog::Added HookBacklog::add(Entry entry)
{
    Added result;
    std::deque<Entry>& own = waiting_[entry.connectionId];
    const auto same = std::find_if(own.begin(), own.end(), [&](const Entry& e) {
        return e.address == entry.address && e.key == entry.key;
    });
    if (same != own.end()) {
        own.erase(same);
        own.push_back(std::move(entry));
        result.queued = true;
        return result;
    }
    if (own.size() >= kMaxPerConnection) {
        result.firstDrop = noteDrop(entry.connectionId);
        result.dropped = std::move(entry);
        return result;
    }
    if (size_ >= kMaxWaiting) {
        const auto fullest = largest();
        if (fullest->second.size() <= own.size()) {
            if (own.empty())
                waiting_.erase(entry.connectionId);
            result.firstDrop = noteDrop(entry.connectionId);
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

std::optional<HookBacklog::Entry> HookBacklog::next()
{
    if (waiting_.empty())
        return std::nullopt;
    auto turn = lastServed_ ? waiting_.upper_bound(*lastServed_) : waiting_.begin();
    if (turn == waiting_.end())
        turn = waiting_.begin();
    Entry entry = std::move(turn->second.front());
    turn->second.pop_front();
    --size_;
    lastServed_ = turn->first;
    if (turn->second.empty()) {
        dropTold_.erase(turn->first);
        waiting_.erase(turn);
    }
    return entry;
}

void HookBacklog::connectionEnded(uint16_t connectionId)
{
    dropTold_.erase(connectionId);
}

void HookBacklog::clear()
{
    waiting_.clear();
    size_ = 0;
    lastServed_.reset();
    dropTold_.clear();
}

std::map<uint16_t, std::deque<HookBacklog::Entry>>::iterator HookBacklog::largest()
{
    return std::max_element(waiting_.begin(), waiting_.end(),
                            [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
}

bool HookBacklog::noteDrop(uint16_t connectionId)
{
    return dropTold_.insert(connectionId).second;
}
