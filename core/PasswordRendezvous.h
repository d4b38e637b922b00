#pragma once

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// The meeting point of one password question: the asking thread waits, the
// main thread answers. Shared by both, so an answer that comes after the
// asker gave up lands in memory that still exists.
class PasswordRendezvous {
public:
    // Main thread; the first answer counts, an empty text means none.
    void answer(const wxString& text);
    // Asking thread: waits in short slices until an answer comes, `stopping`
    // says so or `limit` has passed. True with the answer, false without.
    bool wait(wxString& out, std::chrono::milliseconds limit, const std::function<bool()>& stopping);

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    wxString answer_;
};
