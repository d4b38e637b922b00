#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <mutex>

class ListenFor;

// The rendezvous of one control request with the main thread: the request
// thread waits until the dispatcher stored `reply` and set `done`.
class SyncClass : public wxObject {
public:
    SyncClass() = default;
    SyncClass(const SyncClass&) = delete;
    SyncClass& operator=(const SyncClass&) = delete;

    wxString reply;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    ListenFor* listenFor = nullptr;
    // The peer may make privileged requests (its uid is root's or the instance's).
    bool privileged = false;
};
