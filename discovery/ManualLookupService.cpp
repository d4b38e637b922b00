/*
 * Keeps the user's list of manual hubs in the configuration and reports each listed hub to the
 * connection manager as a found server over a TCP transport. The transport uses TLS when the hub's
 * port is in the SSL port list. A one-second delayed thread posts the start event, and start and
 * refresh both read the list anew; stop has nothing to end, since every transport was handed over
 * with postServerFound. Adding and removing hubs arrive as events. Their handlers edit the
 * comma-separated list text through the static helpers and change the file first; only after the
 * file takes the change is a hub connected or the removal let through. Items are compared in the
 * host:port form that comparable gives.
 */
#include "discovery/ManualLookupService.h"

#include "core/HubText.h"

#include "core/Application.h"
#include "core/ConfigEdits.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HostPortPayload.h"
#include "link/TCPTransport.h"

#include <wx/arrstr.h>
#include <wx/log.h>

#include <system_error>

namespace {

wxArrayString splitList(const wxString& list)
{
    // No escape character: a backslash in a host is just a character.
    return wxSplit(list, ',', '\0');
}

wxString entryText(const wxString& normalizedHost, long port)
{
    return wxString::Format("%s:%ld", normalizedHost, port);
}

// The form items are compared in.
wxString comparable(const wxString& item)
{
    HostPort hub;
    // An item that readHubListEntry reads compares as the host and port it gives. Any other item,
    // such as a relay id, compares as its trimmed, lower-case text.
    if (readHubListEntry(item, hub))
        return entryText(hub.host, hub.port);
    wxString text = item;
    return text.Trim(true).Trim(false).Lower();
}

}  // namespace

ManualLookupService::ManualLookupService(Application* application)
    : LookupService(application, "Manual", "Manually specify servers")
{
    // The handlers are bound before the delayed thread exists, so the start event it posts always
    // finds its handler.
    subscription_ = EventSubscription(*wxTheApp, this, bindings());
    try {
        delayedStart_ = JoinableThread(&ManualLookupService::delayedStartThreadRoutine, this);
    } catch (const std::system_error& e) {
        // Without a thread, the start event is posted at once, so the list is still read on a
        // later pass of the event loop.
        wxLogError("Manual: %s; the hub list is read without the delay", wxString(e.what(), wxConvLibc));
        eventbus::post(ID_START_MANUAL_LOOKUP);
    }
}

// delayCancelled_ is set under delayMutex_ before the notify, so the waiting thread's predicate
// sees it and returns without posting. The join then keeps that thread from outliving the object.
ManualLookupService::~ManualLookupService()
{
    {
        std::lock_guard<std::mutex> lock(delayMutex_);
        delayCancelled_ = true;
    }
    delayCondition_.notify_all();
    if (delayedStart_.joinable())
        delayedStart_.join();
}

const std::vector<EventBinding<ManualLookupService>>& ManualLookupService::bindings()
{
    static const std::vector<EventBinding<ManualLookupService>> table = {
        {ID_ADD_MANUAL_HUB, &ManualLookupService::handleAddManualHub},
        {ID_START_MANUAL_LOOKUP, &ManualLookupService::handleStartManualLookup},
        {ID_REMOVE_MANUAL_HUB, &ManualLookupService::handleRemoveManualHub},
    };
    return table;
}

void ManualLookupService::unbindHandlers()
{
    LookupService::unbindHandlers();
    subscription_.reset();
}

void ManualLookupService::delayedStartThreadRoutine()
{
    std::unique_lock<std::mutex> lock(delayMutex_);
    // wait_for with a predicate returns false only when the second ran out with delayCancelled_
    // still false. So the start event is posted at most once, and never from a service being
    // destroyed.
    if (!delayCondition_.wait_for(lock, std::chrono::seconds(1), [&] { return delayCancelled_; }))
        eventbus::post(ID_START_MANUAL_LOOKUP);
}

void ManualLookupService::handleStartManualLookup(wxThreadEvent&)
{
    start();
}

void ManualLookupService::start()
{
    readManualHubs();
}

void ManualLookupService::stop()
{
}

void ManualLookupService::refresh()
{
    readManualHubs();
}

void ManualLookupService::readManualHubs()
{
    const wxString list = application_->readConfigString(kHubsKey, "");
    const wxString sslPorts = application_->readConfigString(kSslPortsKey, kDefaultSslPorts);
    // Every read makes a new transport for every listed hub, so a refresh reports each hub again.
    for (const ManualHub& hub : parseHubList(list, sslPorts)) {
        auto transport =
            std::make_unique<TCPTransport>(-1, application_, hub.host, static_cast<int>(hub.port), hub.useTLS);
        transport->markManualHub();
        postServerFound(this, std::move(transport), hub.entry);
    }
}

std::vector<ManualHub> ManualLookupService::parseHubList(const wxString& list, const wxString& sslPorts)
{
    std::vector<ManualHub> hubs;
    // Items readHubListEntry refuses are skipped, and order is kept. With sslPorts "17601", an
    // entry on port 17601 gets useTLS true and any other port gets false.
    for (const wxString& item : splitList(list)) {
        HostPort read;
        if (!readHubListEntry(item, read))
            continue;
        ManualHub hub;
        hub.host = read.host;
        hub.port = read.port;
        hub.useTLS = isPortInList(hub.port, sslPorts);
        hub.entry = entryText(hub.host, hub.port);
        hubs.push_back(hub);
    }
    return hubs;
}

bool ManualLookupService::isPortInList(long port, const wxString& list)
{
    for (const wxString& item : splitList(list)) {
        long value = 0;
        // wxString::ToLong succeeds only when the whole item reads as a decimal number, so a
        // malformed item never matches. With "17601,443", port 443 gives true.
        if (item.ToLong(&value, 10) && value == port)
            return true;
    }
    return false;
}

bool ManualLookupService::listContains(const wxString& list, const wxString& entry)
{
    const wxString wanted = comparable(entry);
    // Empty items, such as the one between two adjacent commas, are skipped.
    for (const wxString& item : splitList(list))
        if (!item.empty() && comparable(item) == wanted)
            return true;
    return false;
}

wxString ManualLookupService::removeFromList(const wxString& list, const wxString& entry, bool& removed)
{
    const wxString unwanted = comparable(entry);
    // Every matching item is dropped, not just the first. When nothing matched, the text is
    // returned exactly as it was. Otherwise the kept items are joined with commas and empty items
    // are lost: removing "b:2" from "a:1,,b:2" gives "a:1".
    removed = false;
    wxArrayString kept;
    for (const wxString& item : splitList(list)) {
        if (item.empty())
            continue;
        if (comparable(item) == unwanted)
            removed = true;
        else
            kept.Add(item);
    }
    return removed ? wxJoin(kept, ',', '\0') : list;
}

void ManualLookupService::handleAddManualHub(wxThreadEvent& event)
{
    // Skip first, so the event goes on to later handlers on every return path below.
    event.Skip();
    HostPortPayload hub;
    if (!eventbus::takePayload(event, hub))
        return;
    // Connected as the list reads the entry back, so this connection is the
    // one every later read of the list makes.
    HostPort listed;
    if (!readHubListEntry(entryText(normalizeHubHost(hub.host), hub.port), listed))
        return;
    const wxString entry = entryText(listed.host, listed.port);
    wxString list = application_->readConfigString(kHubsKey, "");
    if (listContains(list, entry))
        return;
    // The cap counts the split items of the list as stored, so an add never takes the list past
    // kMaxManualHubs.
    if (splitList(list).size() >= kMaxManualHubs) {
        wxLogMessage("Manual hub %s not added: the list holds %zu hubs already", entry, kMaxManualHubs);
        return;
    }
    list = list.empty() ? entry : list + "," + entry;
    ConfigEdits edits;
    edits.set(kHubsKey, list);
    // Who added it is saved with the entry, so what its server asks for is
    // never root's for want of it.
    const wxString ownerKey = hubOwnerKey(listed.host, listed.port);
    wxString owner;
    // The owner key is written when a stored owner differs from the new one, or when none is
    // stored and the hub has an owner. An empty owner with no stored key writes nothing.
    if (application_->queryConfigString(ownerKey, owner) ? owner != hub.owner : !hub.owner.empty())
        edits.set(ownerKey, hub.owner);
    // A hub the file did not take is not connected: the list stays what it was.
    if (!application_->applyConfig(edits))
        return;
    // TLS is chosen from the current SSL port list, as readManualHubs chooses it.
    const bool useTLS = isPortInList(listed.port, application_->readConfigString(kSslPortsKey, kDefaultSslPorts));
    auto transport = std::make_unique<TCPTransport>(-1, application_, listed.host, listed.port, useTLS);
    transport->markManualHub();
    postServerFound(this, std::move(transport), entry);
}

void ManualLookupService::handleRemoveManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload hub;
    if (!eventbus::takePayload(event, hub))
        return;
    // The host is normalized so the entry compares the way comparable reads the stored items.
    const wxString entry = entryText(normalizeHubHost(hub.host), hub.port);
    bool removed = false;
    const wxString list = removeFromList(application_->readConfigString(kHubsKey, ""), entry, removed);
    if (!removed)
        return;
    ConfigEdits edits;
    edits.set(kHubsKey, list);
    HostPort listed;
    wxString owner;
    // The owner key is removed only when one is stored, so the edits hold just the removals that
    // exist.
    if (readHubListEntry(entry, listed) && application_->queryConfigString(hubOwnerKey(listed.host, listed.port), owner))
        edits.remove(hubOwnerKey(listed.host, listed.port));
    // A removal the file did not take closes nothing either: the connection
    // manager's handler, bound before this one, runs after it.
    if (!application_->applyConfig(edits))
        event.Skip(false);
}
