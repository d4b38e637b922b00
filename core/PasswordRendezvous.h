#pragma once

#include "core/StopSource.h"

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>

// The meeting point of one password question: the asking thread waits, the
// main thread answers. Shared by both, so an answer that comes after the
// asker gave up lands in memory that still exists.
class PasswordRendezvous {
public:
    // Main thread; the first answer counts, an empty text means none.
    void answer(const wxString& text);
    // Asking thread: waits until an answer comes, one of `stops` (null ones
    // are skipped) is requested or `limit` has passed. True with the
    // answer, false without.
    bool wait(wxString& out, std::chrono::milliseconds limit, std::initializer_list<StopSource*> stops);

private:
    bool take(wxString& out);

    std::mutex mutex_;
    std::condition_variable answered_;
    bool done_ = false;
    wxString answer_;
};
