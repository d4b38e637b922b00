/*
 * Lets one thread wait for a password that another thread supplies once. answer stores the text
 * and sets the flag under the mutex, then wakes the waiters. wait blocks until that flag is set, a
 * stop is requested or the deadline passes, and then hands the text over through take.
 */
#include "core/PasswordRendezvous.h"

#include <list>

void PasswordRendezvous::answer(const wxString& text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_)
            return;
        answer_ = text.Clone();
        done_ = true;
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    answered_.notify_all();
}

bool PasswordRendezvous::take(wxString& out)
{
    // Runs from wait with mutex_ held; after a timeout or stop it returns false and leaves out
    // untouched.
    if (!done_)
        return false;
    out = answer_.Clone();
    answer_.clear();
    return true;
}

bool PasswordRendezvous::wait(wxString& out, std::chrono::milliseconds limit, std::initializer_list<StopSource*> stops)
{
    // The deadline is fixed once, so a wake-up that rechecks the predicate never extends the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A std::list keeps each registration at a fixed address while more are added.
    std::list<StopSource::Registration> wakes;
    for (StopSource* stop : stops)
        if (stop != nullptr)
            wakes.emplace_back(*stop, mutex_, answered_);
    const auto stopped = [&] {
        for (StopSource* stop : stops)
            if (stop != nullptr && stop->stopRequested())
                return true;
        return false;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait_until(lock, deadline, [&] { return done_ || stopped(); });
    return take(out);
}
