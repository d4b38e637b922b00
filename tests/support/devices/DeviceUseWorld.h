/*
 * Assembles the device-use classes for tests over an in-memory configuration and mirror: add()
 * fills the ConnectionMirror, the scheduler records delayed uses instead of waiting, and a hook
 * records each moment DeviceAcks reports. The members are built in declaration order, so rules,
 * passwords and acks can take the members above them. server() and device() make the events of the
 * lab server and its disk, and PrintTo lets a failed comparison show recorded uses readably.
 */
#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/Asker.h"
#include "devices/AutoUseRules.h"
#include "devices/ConnectionMirror.h"
#include "devices/DeviceAcks.h"
#include "devices/DevicePasswords.h"
#include "devices/UseScheduler.h"

#include "FakeApplication.h"

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

// Remembers the uses asked for instead of waiting.
class RecordingScheduler : public UseScheduler {
public:
    struct Use {
        // The asker defaults to Asker::instance(), so most expected uses are written with three
        // numbers only.
        Use(uint32_t address, uint16_t connectionId, int seconds, const Asker& asker = Asker::instance())
            : address(address), connectionId(connectionId), seconds(seconds), asker(asker)
        {
        }
        uint32_t address;
        uint16_t connectionId;
        int seconds;
        Asker asker;
        // The asker is compared too, so a use asked for by a different asker than expected fails a
        // comparison of the lists.
        bool operator==(const Use& o) const
        {
            return std::tie(address, connectionId, seconds, asker) ==
                   std::tie(o.address, o.connectionId, o.seconds, o.asker);
        }
    };
    void useAfter(uint32_t address, uint16_t connectionId, int seconds, const Asker& asker) override
    {
        // Returns at once and nothing runs after the delay, so tests check the recorded uses
        // instead of timing.
        uses.push_back({address, connectionId, seconds, asker});
    }
    std::vector<Use> uses;
};

// gtest finds this through argument lookup to print a Use. Address 5, connection 2 and 30 seconds
// print as {5,2,30s}; the asker is described only when it is not the instance.
inline void PrintTo(const RecordingScheduler::Use& u, std::ostream* out)
{
    const std::string text = "{" + std::to_string(u.address) + "," + std::to_string(u.connectionId) + "," +
                             std::to_string(u.seconds) + "s" +
                             (u.asker.isInstance() ? "" : "," + u.asker.describe().ToStdString()) + "}";
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
}

using Use = RecordingScheduler::Use;
using Uses = std::vector<Use>;
using Values = std::map<std::string, std::string>;

// The five auto-use keys of device 1027:1 at address 5 of the server "lab".
inline const char* const kDevicePort = "/AutoShare/lab.1.1027.5";
inline const char* const kDevice = "/AutoShare/lab.1.1027";
inline const char* const kPort = "/AutoShare/lab.5";
inline const char* const kHub = "/AutoShare/lab";
inline const char* const kAll = "/AutoShare/All";

// The device-use classes over an in-memory configuration and mirror; the
// server "lab" (serial SER1) on connection 2 reports the device at address 5
// (product 0x0001, vendor 0x0403), so its keys are "/AutoShare/lab.1.1027.5",
// "/AutoShare/lab.1.1027", "/AutoShare/lab.5" and "/AutoShare/lab".
struct DeviceUseWorld {
    // Every device() carries kMine as its connection UUID; kOther differs from it in every byte.
    static constexpr std::array<uint8_t, 16> kMine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static constexpr std::array<uint8_t, 16> kOther = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

    struct HookCall {
        std::string moment;
        uint32_t address;
        std::string product;
        Asker asker;
    };

    FakeApplication config;
    ConnectionMirror mirror;
    RecordingScheduler scheduler;
    bool byName = true;
    bool byInterface = false;
    // Declared after config, mirror, scheduler and the two flags it is built from; moving it above
    // them would hand it members not yet built.
    AutoUseRules rules{config, mirror, scheduler, byName, byInterface};
    DevicePasswords passwords{config, mirror, rules};
    std::vector<HookCall> hooks;
    // The hook stores the moment's prefix text and the device's product name as plain strings, so
    // tests compare them directly.
    DeviceAcks acks{config, mirror, rules, passwords, scheduler,
                    [this](ClientHooks::Moment moment, const DeviceEvent& d, const ConnectionEvent&, uint32_t address,
                           const Asker& asker) {
                        hooks.push_back({ClientHooks::prefix(moment), address, d.product.ToStdString(), asker});
                    }};

    static ConnectionEvent server(uint16_t id = 2, const wxString& name = "lab")
    {
        ConnectionEvent e;
        e.connectionId = id;
        e.state = 3;
        e.serverName = name;
        e.serverSerial = "SER1";
        e.host = "192.168.1.9";
        e.port = 7575;
        return e;
    }
    static DeviceEvent device(uint16_t id = 2, uint32_t address = 5, uint8_t state = 1)
    {
        DeviceEvent d;
        d.connectionId = id;
        d.address = address;
        d.state = state;
        d.product = "Disk";
        d.idProduct = 0x0001;
        d.idVendor = 0x0403;
        d.serverSerial = "SER1";
        d.connectionUUID = kMine;
        // Only state 3 fills the bound UUID, with kMine; any other state leaves it
        // value-initialised.
        d.boundConnectionUUID = state == 3 ? kMine : std::array<uint8_t, 16>{};
        return d;
    }
    void add(const ConnectionEvent& c, const std::vector<DeviceEvent>& devices = {})
    {
        // Reports the connection first, then each device in list order, each with a null second
        // argument.
        mirror.connectionChanged(c);
        for (const DeviceEvent& d : devices)
            mirror.deviceChanged(d, nullptr);
    }
    // The lab server with its one free device.
    void addLab() { add(server(), {device()}); }
};
