#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

class ListenFor;

// The rendezvous of one control request with the main thread: the request
// thread waits until the dispatcher stored `reply` and set `done`.
class SyncClass : public wxObject {
public:
    SyncClass() : condition(mutex) {}
    SyncClass(const SyncClass&) = delete;
    SyncClass& operator=(const SyncClass&) = delete;

    wxString reply;
    wxMutex mutex;
    wxCondition condition;
    bool done = false;
    ListenFor* listenFor = nullptr;
    // The peer may make privileged requests (its uid is root's or the instance's).
    bool privileged = false;
};
