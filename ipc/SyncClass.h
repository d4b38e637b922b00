#pragma once

#include "core/Asker.h"
#include "ipc/ListenFor.h"

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <memory>
#include <mutex>

// The rendezvous of one control request with the main thread: the request
// thread waits until the dispatcher stored `reply` and set `done`.
class SyncClass : public wxObject {
public:
    explicit SyncClass(const Asker& asker) : asker(asker) {}
    SyncClass(const SyncClass&) = delete;
    SyncClass& operator=(const SyncClass&) = delete;

    wxString reply;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    // The request's result waiter, handed from the dispatcher to the request.
    std::unique_ptr<ListenFor> listenFor;
    // Who asked; root and the instance's own user may make privileged requests.
    const Asker asker;
};
