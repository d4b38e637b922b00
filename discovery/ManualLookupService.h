#pragma once

#include "core/EventSubscription.h"
#include "core/JoinableThread.h"
#include "discovery/LookupService.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// One server listed by the user.
struct ManualHub {
    wxString host;   // lower case, without IPv6 brackets
    long port = 0;
    bool useTLS = false;
    wxString entry;  // host ":" port, the name text the server is found under
};

// The servers listed in "/Settings/ManualHubs" and those added while the
// program runs. No thread of its own besides the one-second delayed start.
class ManualLookupService : public LookupService {
public:
    static constexpr const char* kHubsKey = "/Settings/ManualHubs";
    static constexpr const char* kSslPortsKey = "/General/SSLPort";
    static constexpr const char* kDefaultSslPorts = "17601";

    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    void unbindHandlers() override;
    void start() override;
    void stop() override;
    void refresh() override;

    // The hubs of a list text, in order; items that readHubListEntry does not
    // read (relay ids among them) are skipped.
    static std::vector<ManualHub> parseHubList(const wxString& list, const wxString& sslPorts);
    static bool isPortInList(long port, const wxString& list);
    // The list with every item equal to the entry (after normalizing) removed;
    // `removed` tells whether any was.
    static wxString removeFromList(const wxString& list, const wxString& entry, bool& removed);
    static bool listContains(const wxString& list, const wxString& entry);

private:
    static const std::vector<EventBinding<ManualLookupService>>& bindings();
    void readManualHubs();
    void delayedStartThreadRoutine();
    void handleAddManualHub(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);
    void handleStartManualLookup(wxThreadEvent& event);

    // The delayed start is owned, so a service deleted within its first
    // second ends it instead of leaving it behind.
    std::mutex delayMutex_;
    std::condition_variable delayCondition_;
    bool delayCancelled_ = false;
    JoinableThread delayedStart_;
    // Last, so it is unbound before the rest goes.
    EventSubscription subscription_;
};
