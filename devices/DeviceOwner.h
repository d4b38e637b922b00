#pragma once

#include "core/Asker.h"
#include "core/DeviceRequest.h"
#include "devices/BeforeHooks.h"
#include "devices/ClientHooks.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class Application;
class BindAckEvent;
class ConnectionEvent;
class ConnectionMirror;
class ConnectionState;
class DeviceAcks;
class DeviceEvent;
class DeviceOrder;
class DevicePasswords;
class UnbindAckEvent;

// The owner of every device's uses and releases. Every request (USE, STOP
// USING, the bulk releases, the administrator's release of an unlisted
// device, auto-use, retries, waits until free, passwords, a server's own use
// request, the driver giving back what it could not attach) enters here with
// who asked, and only this class makes the DeviceOrder that has a connection
// send one. A device's requests are carried out one at a time, in the order
// they came: the hooks before it (in its asker's lane), the order, the
// server's answer. Its answer says that outcome, given when it is known. A
// later request of the same asker may join (same kind) or take the place of
// (other kind) its own that still waits; no asker's request joins, replaces
// or decides another asker's. The hooks of an answer take the turn of the
// request it answers. Main thread.
class DeviceOwner {
public:
    enum class Outcome : int {
        Done = 0,
        Failed = 1,
        // A password for a device bound here: the server would bind it again.
        Refused = 2,
    };
    // How long a request sent to a server waits for its answer before the
    // device's next request has its turn.
    static constexpr std::chrono::seconds kAnswerWait{10};

    // What the owner needs of the application.
    struct Needs {
        // Makes the client driver when there is none; false when there is still none.
        std::function<bool()> ensureDriver;
        // A device another client uses, or an unlisted one, may be released.
        std::function<bool()> mayStopOthersUse;
        // The client driver has the device attached.
        std::function<bool(uint32_t address, uint16_t connectionId)> attached;
        // Runs `post` once `delay` has passed (never on this thread's stack).
        std::function<void(std::chrono::milliseconds delay, std::function<void()> post)> postAfter;
    };

    DeviceOwner(Application& config, ConnectionMirror& mirror, BeforeHooks& beforeHooks, DeviceAcks& acks,
                DevicePasswords& passwords, const bool& qualifyByName, const bool& qualifyByInterface, Needs needs);
    DeviceOwner(const DeviceOwner&) = delete;
    DeviceOwner& operator=(const DeviceOwner&) = delete;

    // The entry of every request. False only for a release of a device bound
    // here whose auto-use rule the file did not let switch off: the rule
    // would take it again, so it is kept and nothing is queued.
    bool submit(const DeviceRequest& request);

    // What moves a device's request on.
    void bindAnswered(const BindAckEvent& ack);
    void unbindAnswered(const UnbindAckEvent& ack);
    void waitUntilFree(uint32_t address, uint16_t connectionId);
    // After the mirror took the report.
    void deviceChanged(const DeviceEvent& device);
    void attached(uint32_t address, uint16_t connectionId, bool usable);
    void passwordRefused(uint32_t address, uint16_t connectionId);
    void hooksEnded(int serial);
    void expired(int serial);
    void connectionClosed(uint16_t connectionId);

    static bool boundByThisClient(const DeviceEvent& device);
    // Requests queued or under way, for tests.
    size_t pending() const;

private:
    enum class Release { Single, Bulk, Unlisted, GiveBack };
    enum class Step { Waiting, Hooks, Sent };
    struct Entry {
        explicit Entry(const DeviceRequest& request) : request(request), tags(request.answerTags) {}
        DeviceRequest request;
        Release release = Release::Single;
        std::vector<long> tags;
        Step step = Step::Waiting;
        // Hooks' serial while they run; the order's while it awaits its answer.
        int serial = 0;
        bool attached = false;
        bool bound = false;
    };
    using Device = std::pair<uint16_t, uint32_t>;
    struct Line {
        std::deque<Entry> entries;
        // Who the device is bound here for.
        std::optional<Asker> holder;
    };

    void enqueue(const Device& device, Entry entry);
    // Starts the front entries of a line until one waits for something.
    void advance(const Device& device);
    // False when the entry ended at once.
    bool start(const Device& device, Entry& entry);
    bool startUse(const Device& device, Entry& entry);
    bool startRelease(const Device& device, Entry& entry);
    // The entry's before-hooks, in its asker's lane; false when the lane
    // took none and the entry failed.
    bool startHooks(const Device& device, Entry& entry, BeforeHooks::Commands commands);
    void send(const Device& device, Entry& entry, int eventId, const DeviceOrder& order);
    void finish(const Device& device, std::optional<Outcome> outcome);
    void checkUseDone(const Device& device);
    Entry* active(const Device& device);
    std::optional<Device> lineOfSerial(int serial);
    // The asker of what the server's answer for the device answers.
    Asker answerAsker(const Device& device);
    BeforeHooks::Commands hookCommands(ClientHooks::Moment moment, const ConnectionState& record,
                                       const DeviceEvent& device, uint32_t address);
    bool switchAutoUseOff(const DeviceEvent& device, const ConnectionEvent& connection);
    void submitBulk(const DeviceRequest& request);

    Application& config_;
    ConnectionMirror& mirror_;
    BeforeHooks& beforeHooks_;
    DeviceAcks& acks_;
    DevicePasswords& passwords_;
    const bool& qualifyByName_;
    const bool& qualifyByInterface_;
    const Needs needs_;
    std::map<Device, Line> lines_;
    int nextSerial_ = 0;
};
