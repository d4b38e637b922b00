#pragma once

#include "core/ChildProcess.h"

#include <wx/string.h>

#include <array>
#include <cstdint>
#include <vector>

class Application;
class ConnectionEvent;
class DeviceEvent;

// Shell commands kept under "/Events/" that run at four moments of a
// device's life here. Keys put the vendor id first, both ids as four
// lowercase hexadecimal digits. The before-moments go to BeforeHooks, which
// sends their request once they have ended; the after-moments go to a
// HookQueue. A result never changes what comes next.
class ClientHooks {
public:
    enum class Moment { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

    ClientHooks(Application& config, bool qualifyByName, bool qualifyByInterface);

    // "onClientBeforeBind", "onClientAfterBind", ...
    static const char* prefix(Moment moment);
    // The three keys of a moment, most specific first: vendor.product.address.qualifier,
    // vendor.product, qualifier.
    static std::array<wxString, 3> keys(Moment moment, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                        const wxString& qualifier);
    // A server-supplied text as one key segment: it may hold neither a "/"
    // (another group) nor a "=" (the end of the key in a hook setting).
    static wxString keySegment(const wxString& text);

    struct Command {
        wxString key;
        wxString command;
    };
    // The hooks of a moment for a device of the mirror and its connection's
    // snapshot: before bind every existing key, most specific first; at the
    // other moments only the first existing key.
    std::vector<Command> commands(Moment moment, const DeviceEvent& device, const ConnectionEvent& connection,
                                  uint32_t address);

    // Told the shell's pid (its process group) while it runs.
    using Track = ChildProcess::Track;

    // Runs one command and logs `Executed <key> "<command>" returned <status>`.
    static void executeClientHook(const wxString& key, const wxString& command, const Track& track = nullptr);
    // /bin/sh -c command in a process group of its own, waited for. The raw
    // wait status; -1 when no shell could be started. The shell reads
    // /dev/null and inherits no other descriptor beyond 1 and 2, an empty
    // signal mask and the default action for SIGPIPE.
    static int runCommand(const wxString& command, const Track& track = nullptr);

    // A hook setting "key=value" split at its first "=" (neither side
    // trimmed); a key that begins with ONCLIENT in any case goes under
    // "/Events/". False when the text has no "=".
    static bool parseSetting(const wxString& text, wxString& key, wxString& value);

private:
    Application& config_;
    const bool qualifyByName_;
    const bool qualifyByInterface_;
};
