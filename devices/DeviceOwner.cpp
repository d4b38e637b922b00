/*
 * Carries out use and stop-using requests one at a time per device, keeping a line of entries for
 * each (connection id, address) pair in which only the front entry is ever active. An entry moves
 * from Waiting to Hooks while before-hooks run, then to Sent once its order is posted and an
 * expiry timer is set. Server acks, mirror device reports, attach reports, hook ends and expiries
 * move the front entry on; finish then advance give the next entry its turn. A line keeps the
 * asker holding a successful use even after its entries are gone, and every outcome reaches the
 * requesters as one ID_DEVICE_REQUEST_ANSWERED post per tag.
 */
#include "devices/DeviceOwner.h"

#include "core/Application.h"
#include "core/BindAckEvent.h"
#include "core/DeviceOrder.h"
#include "core/EventBus.h"
#include "core/EventIds.h"
#include "core/HubText.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StateBits.h"
#include "core/UnbindAckEvent.h"
#include "devices/AutoUseKeys.h"
#include "devices/AutoUseRules.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceAcks.h"
#include "devices/DevicePasswords.h"

#include <wx/log.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {
bool inUse(const DeviceEvent& device)
{
    return deviceHas(device.state, DeviceStateBit::InUse);
}

bool isUse(const DeviceRequest& request)
{
    // Both use kinds count as use; every other kind is handled as a release.
    return request.kind == DeviceRequest::Kind::Use || request.kind == DeviceRequest::Kind::UseWithPassword;
}
}  // namespace

// Keeps references to the mirror, hooks, acks, passwords and the two qualify flags, so all of them
// must outlive the owner; changes to the flags are seen at the next hook or rule lookup.
DeviceOwner::DeviceOwner(Application& config, ConnectionMirror& mirror, BeforeHooks& beforeHooks, DeviceAcks& acks,
                         DevicePasswords& passwords, const bool& qualifyByName, const bool& qualifyByInterface,
                         Needs needs)
    : config_(config),
      mirror_(mirror),
      beforeHooks_(beforeHooks),
      acks_(acks),
      passwords_(passwords),
      qualifyByName_(qualifyByName),
      qualifyByInterface_(qualifyByInterface),
      needs_(std::move(needs))
{
}

bool DeviceOwner::boundByThisClient(const DeviceEvent& device)
{
    // A device counts as this client's when the connection it is listed on is the connection it is
    // bound to.
    return device.connectionUUID == device.boundConnectionUUID;
}

size_t DeviceOwner::pending() const
{
    // Counts every entry in every line, including the active front entries.
    size_t count = 0;
    for (const auto& line : lines_)
        count += line.second.entries.size();
    return count;
}

// ---- entry --------------------------------------------------------------------------------

bool DeviceOwner::submit(const DeviceRequest& request)
{
    // Bulk releases expand into one entry per device and always report acceptance.
    if (request.kind == DeviceRequest::Kind::ReleaseAllLocal || request.kind == DeviceRequest::Kind::ReleaseAll) {
        submitBulk(request);
        return true;
    }
    const Device device{request.connectionId, request.address};
    Entry entry(request);
    // Only a single release looks at the mirror now; false means an auto-use rule could not be
    // switched off and nothing was queued.
    if (request.kind == DeviceRequest::Kind::Release) {
        ThreadOwnedMutex::Locker lock(mirror_.mutex());
        ConnectionState* record = mirror_.find(request.connectionId);
        const DeviceEvent* found = record == nullptr ? nullptr : record->findDevice(request.address, request.connectionId);
        // Off now, so that the answer says when the file refused it; a rule
        // left on would take the device again.
        if (found != nullptr && boundByThisClient(*found) && !switchAutoUseOff(*found, *record->event))
            return false;
        if (found == nullptr)
            entry.release = Release::Unlisted;
    }
    enqueue(device, std::move(entry));
    return true;
}

void DeviceOwner::submitBulk(const DeviceRequest& request)
{
    // A ReleaseAll whose text passes isLumenoId queues nothing.
    const bool all = request.kind == DeviceRequest::Kind::ReleaseAll;
    if (all && isLumenoId(request.text))
        return;
    std::vector<Device> devices;
    {
        ThreadOwnedMutex::Locker lock(mirror_.mutex());
        // With a text, ReleaseAll is limited to the connections findByHubText returns; without
        // one, every connection is scanned.
        const std::vector<ConnectionState*> named =
            all && !request.text.empty() ? mirror_.findByHubText(request.text) : std::vector<ConnectionState*>();
        for (const auto& state : mirror_.states()) {
            const ConnectionEvent& connection = *state.second->event;
            if (all && !request.text.empty() && std::find(named.begin(), named.end(), state.second.get()) == named.end())
                continue;
            for (const DeviceEvent& device : state.second->devices)
                if (deviceHas(device.state, DeviceStateBit::Shared) && (all || boundByThisClient(device)))
                    devices.emplace_back(connection.connectionId, device.address);
        }
    }
    // The devices are collected first, so the entries are queued after the mirror lock has been
    // released.
    for (const Device& device : devices) {
        Entry entry(DeviceRequest(request.kind, request.asker, device.second, device.first));
        // Bulk entries skip the permission check and hooks in startRelease, and are never sent for
        // a device missing from the mirror.
        entry.release = Release::Bulk;
        enqueue(device, std::move(entry));
    }
}

void DeviceOwner::enqueue(const Device& device, Entry entry)
{
    // Far above what one device is asked for at once by the users and rules
    // of one machine, and still a bound on a flood.
    constexpr size_t kMaxPerDevice = 64;
    // Creates the line when the device has none yet.
    Line& line = lines_[device];
    const Asker& asker = entry.request.asker;
    // One that cannot be known may be anyone: it never stands for another.
    if (asker != Asker::unknown()) {
        for (Entry& queued : line.entries) {
            if (queued.step != Step::Waiting || queued.request.asker != asker)
                continue;
            // A waiting entry by the same asker with the same kind and release absorbs the new
            // request's tags, so one order later answers both.
            if (isUse(queued.request) == isUse(entry.request) && queued.request.kind == entry.request.kind &&
                queued.release == entry.release) {
                queued.tags.insert(queued.tags.end(), entry.tags.begin(), entry.tags.end());
                return;
            }
            // The asker changed its mind before its request had its turn.
            const std::vector<long> replaced = std::move(queued.tags);
            queued = std::move(entry);
            for (long tag : replaced)
                eventbus::postPayloadFor(tag, ID_DEVICE_REQUEST_ANSWERED,
                                         QualifiedAddressPayload(device.second, device.first),
                                         static_cast<int>(Outcome::Failed));
            return;
        }
    }
    // The rejected request's tags are answered Failed at once, so no requester is left waiting.
    if (line.entries.size() >= kMaxPerDevice) {
        wxLogMessage("Device %u of connection %u: too many requests wait, one of %s is not carried out", device.second,
                     static_cast<unsigned>(device.first), asker.describe());
        for (long tag : entry.tags)
            eventbus::postPayloadFor(tag, ID_DEVICE_REQUEST_ANSWERED,
                                     QualifiedAddressPayload(device.second, device.first),
                                     static_cast<int>(Outcome::Failed));
        return;
    }
    line.entries.push_back(std::move(entry));
    advance(device);
}

// ---- carrying out ----------------------------------------------------------------------------

void DeviceOwner::advance(const Device& device)
{
    // Loops because start returns false only after finish has popped the front, which gives the
    // next entry its turn; true means the front now waits for hooks or an answer.
    for (;;) {
        const auto found = lines_.find(device);
        if (found == lines_.end())
            return;
        Line& line = found->second;
        if (line.entries.empty()) {
            // A line with a holder stays even when empty, so answerAsker can still name who holds
            // the device.
            if (!line.holder)
                lines_.erase(found);
            return;
        }
        Entry& front = line.entries.front();
        if (front.step != Step::Waiting || start(device, front))
            return;
    }
}

bool DeviceOwner::start(const Device& device, Entry& entry)
{
    return isUse(entry.request) ? startUse(device, entry) : startRelease(device, entry);
}

bool DeviceOwner::startUse(const Device& device, Entry& entry)
{
    const DeviceRequest& request = entry.request;
    const bool withPassword = request.kind == DeviceRequest::Kind::UseWithPassword;
    // A password use answers an earlier bind, so it does not check for the client driver again.
    if (!withPassword && !needs_.ensureDriver()) {
        finish(device, Outcome::Failed);
        return false;
    }
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(device.first);
    const DeviceEvent* found = record == nullptr ? nullptr : record->findDevice(device.second, device.first);
    if (found == nullptr) {
        finish(device, Outcome::Failed);
        return false;
    }
    // Already bound here: a password use is Refused, an attached device is Done at once, and an
    // unattached one falls through to a fresh bind.
    if (inUse(*found) && boundByThisClient(*found)) {
        // Another bind would only take a second port for it.
        if (withPassword) {
            finish(device, Outcome::Refused);
            return false;
        }
        if (needs_.attached(device.second, device.first)) {
            finish(device, Outcome::Done);
            return false;
        }
    }
    // The password is posted directly; before-bind hooks do not run for it.
    if (withPassword) {
        send(device, entry, ID_SEND_DEVICE_PASSWORD, DeviceOrder(device.second, device.first, request.text));
        return true;
    }
    // A new attempt: a saved password may be offered once again.
    passwords_.noteUseAttempt(device.second, device.first);
    // With no BeforeBind hooks configured, the use order goes out at once.
    BeforeHooks::Commands commands = hookCommands(ClientHooks::Moment::BeforeBind, *record, *found, device.second);
    if (commands.empty()) {
        send(device, entry, ID_PERFORM_USE_DEVICE, DeviceOrder(device.second, device.first));
        return true;
    }
    return startHooks(device, entry, std::move(commands));
}

bool DeviceOwner::startHooks(const Device& device, Entry& entry, BeforeHooks::Commands commands)
{
    const std::optional<int> serial = beforeHooks_.submit(entry.request.asker, std::move(commands));
    // No serial from BeforeHooks means the hooks could not be queued, so the use is answered
    // Failed.
    if (!serial) {
        finish(device, Outcome::Failed);
        return false;
    }
    entry.step = Step::Hooks;
    // hooksEnded finds this line again by this serial through lineOfSerial.
    entry.serial = *serial;
    return true;
}

bool DeviceOwner::startRelease(const Device& device, Entry& entry)
{
    ThreadOwnedMutex::Locker lock(mirror_.mutex());
    ConnectionState* record = mirror_.find(device.first);
    const DeviceEvent* found = record == nullptr ? nullptr : record->findDevice(device.second, device.first);
    if (found == nullptr) {
        // What the mirror does not list cannot be watched: sent, and done.
        const bool sent = entry.release != Release::Bulk && needs_.mayStopOthersUse();
        if (sent)
            eventbus::postPayload(ID_PERFORM_STOP_USING_DEVICE, DeviceOrder(device.second, device.first));
        finish(device, sent ? Outcome::Done : Outcome::Failed);
        return false;
    }
    if (!inUse(*found)) {
        finish(device, Outcome::Done);
        return false;
    }
    // Bulk and give-back releases go straight to the stop order; the others first need permission
    // when another client holds the device, then run BeforeUnbind hooks.
    if (entry.release == Release::Single || entry.release == Release::Unlisted) {
        if (!boundByThisClient(*found) && !needs_.mayStopOthersUse()) {
            finish(device, Outcome::Failed);
            return false;
        }
        BeforeHooks::Commands commands =
            hookCommands(ClientHooks::Moment::BeforeUnbind, *record, *found, device.second);
        if (!commands.empty())
            return startHooks(device, entry, std::move(commands));
    }
    send(device, entry, ID_PERFORM_STOP_USING_DEVICE, DeviceOrder(device.second, device.first));
    return true;
}

void DeviceOwner::send(const Device& device, Entry& entry, int eventId, const DeviceOrder& order)
{
    (void)device;
    eventbus::postPayload(eventId, order);
    entry.step = Step::Sent;
    // The serial wraps from INT_MAX to 1, so it stays positive; each send gives a new serial, so a
    // timer from an earlier send of the same entry no longer matches in expired.
    entry.serial = nextSerial_ = nextSerial_ == INT_MAX ? 1 : nextSerial_ + 1;
    const int serial = entry.serial;
    // After kAnswerWait the serial is posted back; expired ignores it unless the entry holding
    // that serial is still Sent.
    needs_.postAfter(kAnswerWait, [serial] { eventbus::postInt(ID_DEVICE_REQUEST_EXPIRED, serial); });
}

void DeviceOwner::finish(const Device& device, std::optional<Outcome> outcome)
{
    const auto found = lines_.find(device);
    if (found == lines_.end() || found->second.entries.empty())
        return;
    // Moved out before the pop so its tags can still be answered; finish never advances the line,
    // which is left to its callers.
    const Entry entry = std::move(found->second.entries.front());
    found->second.entries.pop_front();
    // No outcome leaves the tags unanswered, for when waitUntilFree has handed them on to the
    // mirror.
    if (!outcome)
        return;
    for (long tag : entry.tags)
        eventbus::postPayloadFor(tag, ID_DEVICE_REQUEST_ANSWERED, QualifiedAddressPayload(device.second, device.first),
                                 static_cast<int>(*outcome));
}

DeviceOwner::Entry* DeviceOwner::active(const Device& device)
{
    const auto found = lines_.find(device);
    // A Waiting front has not started yet, so it counts as no active entry.
    if (found == lines_.end() || found->second.entries.empty() ||
        found->second.entries.front().step == Step::Waiting)
        return nullptr;
    return &found->second.entries.front();
}

std::optional<DeviceOwner::Device> DeviceOwner::lineOfSerial(int serial)
{
    // Only started front entries are matched, so a serial never reaches an entry that is still
    // waiting.
    for (const auto& line : lines_)
        if (!line.second.entries.empty() && line.second.entries.front().step != Step::Waiting &&
            line.second.entries.front().serial == serial)
            return line.first;
    return std::nullopt;
}

Asker DeviceOwner::answerAsker(const Device& device)
{
    // A Sent front's asker first, then the holder of an earlier use, else unknown.
    if (const Entry* entry = active(device); entry != nullptr && entry->step == Step::Sent)
        return entry->request.asker;
    const auto found = lines_.find(device);
    if (found != lines_.end() && found->second.holder)
        return *found->second.holder;
    return Asker::unknown();
}

void DeviceOwner::checkUseDone(const Device& device)
{
    Entry* entry = active(device);
    // Attach and bind reports can arrive in either order, so the use is Done only once both flags
    // are set.
    if (entry == nullptr || !isUse(entry->request) || entry->step != Step::Sent || !entry->attached || !entry->bound)
        return;
    // The holder is set before finish so that advance keeps the line even if it is now empty.
    lines_[device].holder = entry->request.asker;
    finish(device, Outcome::Done);
    advance(device);
}

// ---- what moves a request on ------------------------------------------------------------------

void DeviceOwner::hooksEnded(int serial)
{
    const std::optional<Device> device = lineOfSerial(serial);
    if (!device)
        return;
    // lineOfSerial returned a line whose front has started, so active is not null here.
    Entry& entry = *active(*device);
    if (entry.step != Step::Hooks)
        return;
    bool listed = false;
    {
        ThreadOwnedMutex::Locker lock(mirror_.mutex());
        ConnectionState* record = mirror_.find(device->first);
        listed = record != nullptr && record->findDevice(device->second, device->first) != nullptr;
    }
    // The device may have left the mirror while the hooks ran; the request then fails and the next
    // one starts.
    if (!listed) {
        wxLogMessage("Device %u of connection %u went away while its hooks ran, nothing is asked of its server",
                     device->second, static_cast<unsigned>(device->first));
        finish(*device, Outcome::Failed);
        advance(*device);
        return;
    }
    send(*device, entry, isUse(entry.request) ? ID_PERFORM_USE_DEVICE : ID_PERFORM_STOP_USING_DEVICE,
         DeviceOrder(device->second, device->first));
}

void DeviceOwner::expired(int serial)
{
    const std::optional<Device> device = lineOfSerial(serial);
    // lineOfSerial guarantees an active front; only a Sent entry can expire.
    if (!device || active(*device)->step != Step::Sent)
        return;
    wxLogMessage("Device %u of connection %u: no answer from its server, its next request has its turn",
                 device->second, static_cast<unsigned>(device->first));
    finish(*device, Outcome::Failed);
    advance(*device);
}

void DeviceOwner::bindAnswered(const BindAckEvent& ack)
{
    const Device device{ack.connectionId, ack.address};
    // Taken before any change to the line, so the acks see the asker of the sent request or of the
    // holder.
    const Asker asker = answerAsker(device);
    Entry* entry = active(device);
    const bool answersUse = entry != nullptr && isUse(entry->request) && entry->step == Step::Sent;
    if (ack.result == 0) {
        // A successful bind does not finish the entry; it ends in checkUseDone once the mirror and
        // the driver confirm the device.
        acks_.bindSucceeded(ack, asker);
        return;
    }
    const wxString password = acks_.bindFailed(ack, asker);
    if (!answersUse)
        return;
    if (!password.empty()) {
        // A saved password is sent on the same entry, which stays Sent with a new serial and
        // timer.
        send(device, *entry, ID_SEND_DEVICE_PASSWORD, DeviceOrder(device.second, device.first, password));
        return;
    }
    finish(device, Outcome::Failed);
    advance(device);
}

void DeviceOwner::unbindAnswered(const UnbindAckEvent& ack)
{
    // The stop-using entry is finished by deviceChanged when the device is reported free, not by
    // this ack.
    acks_.unbindAcknowledged(ack, answerAsker(Device{ack.connectionId, ack.address}));
}

void DeviceOwner::waitUntilFree(uint32_t address, uint16_t connectionId)
{
    const Device device{connectionId, address};
    Entry* entry = active(device);
    if (entry == nullptr || !isUse(entry->request) || entry->step != Step::Sent)
        return;
    // Asked for again when the device is reported free; the answer waits for that one.
    mirror_.queueUseWhenFree(address, connectionId, entry->request.asker, entry->tags);
    finish(device, std::nullopt);
    advance(device);
}

void DeviceOwner::deviceChanged(const DeviceEvent& report)
{
    const Device device{report.connectionId, report.address};
    const auto found = lines_.find(device);
    if (found == lines_.end())
        return;
    // The holder is forgotten once the device is unused or bound elsewhere.
    if (!inUse(report) || !boundByThisClient(report))
        found->second.holder.reset();
    Entry* entry = active(device);
    if (entry == nullptr) {
        advance(device);
        return;
    }
    // A state of zero fails whatever entry is active, including one still running hooks.
    if (report.state == 0) {
        finish(device, Outcome::Failed);
        advance(device);
        return;
    }
    if (entry->step != Step::Sent)
        return;
    // A release is Done once the device is reported no longer in use.
    if (!isUse(entry->request)) {
        if (!inUse(report)) {
            finish(device, Outcome::Done);
            advance(device);
        }
        return;
    }
    if (inUse(report) && boundByThisClient(report)) {
        // The bind half of a use; checkUseDone also waits for the driver's attach.
        entry->bound = true;
        checkUseDone(device);
    }
}

void DeviceOwner::attached(uint32_t address, uint16_t connectionId, bool usable)
{
    const Device device{connectionId, address};
    Entry* entry = active(device);
    const bool answersUse = entry != nullptr && isUse(entry->request) && entry->step == Step::Sent;
    // A usable attach is the other half of a use; a report that answers no sent use changes
    // nothing.
    if (usable) {
        if (answersUse) {
            entry->attached = true;
            checkUseDone(device);
        }
        return;
    }
    // The driver gives back what it could not attach, next: part of the
    // use it ends, so in that use's asker's turn.
    const Asker asker = answersUse ? entry->request.asker : Asker::instance();
    if (answersUse)
        finish(device, Outcome::Failed);
    Entry giveBack(DeviceRequest(DeviceRequest::Kind::ReleaseAllLocal, asker, address, connectionId));
    giveBack.release = Release::GiveBack;
    Line& line = lines_[device];
    // When the front is still active the give-back waits right behind it; otherwise it goes to the
    // front and is sent at once.
    const bool busy = !line.entries.empty() && line.entries.front().step != Step::Waiting;
    line.entries.insert(busy ? line.entries.begin() + 1 : line.entries.begin(), std::move(giveBack));
    if (!busy) {
        // Sent now whatever the mirror says: the server bound it for this client.
        Entry& front = line.entries.front();
        // advance is not called: the give-back now blocks the line until a device report or its
        // expiry.
        send(device, front, ID_PERFORM_STOP_USING_DEVICE, DeviceOrder(address, connectionId));
    }
}

void DeviceOwner::passwordRefused(uint32_t address, uint16_t connectionId)
{
    const Device device{connectionId, address};
    Entry* entry = active(device);
    // A refusal is matched only to an active password use that has been sent.
    if (entry == nullptr || entry->request.kind != DeviceRequest::Kind::UseWithPassword || entry->step != Step::Sent)
        return;
    finish(device, Outcome::Refused);
    advance(device);
}

void DeviceOwner::connectionClosed(uint16_t connectionId)
{
    for (auto line = lines_.begin(); line != lines_.end();) {
        // Lines are keyed by connection id first, so all lines of the closed connection are found
        // by comparing that part of each key.
        if (line->first.first != connectionId) {
            ++line;
            continue;
        }
        // Every entry is answered Failed, and erasing the line also drops its holder.
        while (!line->second.entries.empty())
            finish(line->first, Outcome::Failed);
        line = lines_.erase(line);
    }
}

// ---- helpers ---------------------------------------------------------------------------------

BeforeHooks::Commands DeviceOwner::hookCommands(ClientHooks::Moment moment, const ConnectionState& record,
                                                const DeviceEvent& device, uint32_t address)
{
    BeforeHooks::Commands commands;
    for (const ClientHooks::Command& c :
         ClientHooks(config_, qualifyByName_, qualifyByInterface_).commands(moment, device, *record.event, address))
        commands.emplace_back(std::string(c.key.utf8_str()), std::string(c.command.utf8_str()));
    return commands;
}

bool DeviceOwner::switchAutoUseOff(const DeviceEvent& device, const ConnectionEvent& connection)
{
    // The qualifier takes the server serial from the device report and the name and interface from
    // the connection; a false result blocks the release in submit.
    const wxString q = AutoUseKeys::serverQualifier(connection.serverName, device.serverSerial,
                                                    connection.interfaceName, qualifyByName_, qualifyByInterface_);
    return AutoUseRules::switchOffHolding(config_, q, device);
}
