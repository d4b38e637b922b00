#include "devices/HookQueue.h"

#include "devices/ClientHooks.h"

#include <wx/log.h>

#include <system_error>
#include <utility>

HookQueue::HookQueue(Execute execute)
    : execute_(execute ? std::move(execute) : Execute(&ClientHooks::executeClientHook))
{
}

HookQueue::~HookQueue()
{
    stop();
}

bool HookQueue::add(const wxString& key, const wxString& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    if (entries_.size() >= kMaxWaiting) {
        wxLogError("%zu hook commands wait already, %s \"%s\" not run", kMaxWaiting, key, command);
        return false;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = JoinableThread(&HookQueue::run, this);
        } catch (const std::system_error& e) {
            wxLogError("No thread for hook commands (%s), %s not run", e.what(), key);
            return false;
        }
    }
    entries_.push_back(Entry{std::string(key.utf8_str()), std::string(command.utf8_str())});
    wake_.notify_one();
    return true;
}

void HookQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        entries_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

size_t HookQueue::waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size() + (running_ ? 1 : 0);
}

void HookQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
        if (stopping_)
            return;
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        running_ = true;
        lock.unlock();
        execute_(wxString::FromUTF8(entry.key), wxString::FromUTF8(entry.command));
        lock.lock();
        running_ = false;
    }
}
