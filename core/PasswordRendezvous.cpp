#include "core/PasswordRendezvous.h"

namespace {
constexpr std::chrono::milliseconds kSlice(100);
}

void PasswordRendezvous::answer(const wxString& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_)
            return;
        answer_ = text.Clone();
        done_ = true;
    }
    answered_.notify_all();
}

bool PasswordRendezvous::wait(wxString& out, std::chrono::milliseconds limit, const std::function<bool()>& stopping)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (stopping && stopping()))
            return false;
        answered_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kSlice, deadline - now));
    }
    out = answer_.Clone();
    answer_.clear();
    return true;
}
