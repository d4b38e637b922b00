#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <mutex>

#include <cstdint>

// A waiter for the later answer of one control request: the device owner's
// to a use or a release, or a server's to "LIST REVERSE".
class ListenFor : public wxObject {
public:
    ListenFor() = default;
    ListenFor(const ListenFor&) = delete;
    ListenFor& operator=(const ListenFor&) = delete;

    // Marks the waiter done and wakes its request.
    void complete();
    // The same, with the text the request replies.
    void completeWith(const wxString& text);
    wxString serverSerial;
    // The connection a serial waiter's answer must come from.
    uint16_t connectionId = 0;
    wxString resultText;
    wxString timeoutReply = "FAILED";
    bool done = false;
    std::mutex mutex;
    std::condition_variable condition;
    bool hasText = false;
    // Names a use or a release to the device owner, which answers it (never 0).
    long requestTag = 0;
};
