#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <mutex>

#include <cstdint>

// A waiter for a later device or server result of one control request.
class ListenFor : public wxObject {
public:
    // What the waiter waits for.
    enum class Mode { InUseByThisClient, NotInUse };

    ListenFor() = default;
    ListenFor(const ListenFor&) = delete;
    ListenFor& operator=(const ListenFor&) = delete;

    // Marks the waiter done and wakes its request.
    void complete();
    // The same, with the text the request replies.
    void completeWith(const wxString& text);
    // A use request is done when both have come, in either order: its
    // server reports the device in use by this client, and the driver has
    // attached it. Main thread, under the server's mutex.
    void noteInUseByThisClient();
    void noteAttached();

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString serverSerial;
    wxString resultText;
    wxString timeoutReply = "FAILED";
    bool done = false;
    std::mutex mutex;
    std::condition_variable condition;
    Mode mode = Mode::InUseByThisClient;
    bool hasText = false;
    // Names the request to the events it posts (never 0).
    long requestTag = 0;
    bool inUseByThisClient = false;
    bool attached = false;
};
