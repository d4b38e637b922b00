/*
 * Finds and runs the client hook commands kept under "/Events/". keys builds three candidate keys
 * for a moment, from most to least specific. commands reads them in that order, keeping every
 * non-empty one for BeforeBind but only the first for other moments. runCommand runs a command
 * through /bin/sh -c as a tracked child, and parseSetting splits a key=value setting, moving keys
 * with the onClient prefix into the Events group.
 */
#include "devices/ClientHooks.h"

#include "core/Application.h"
#include "core/ChildProcess.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "devices/AutoUseKeys.h"

#include <wx/log.h>

#include <string>
#include <vector>

extern char** environ;

namespace {
const char* const kShell = "/bin/sh";
}  // namespace

ClientHooks::ClientHooks(Application& config, bool qualifyByName, bool qualifyByInterface)
    : config_(config), qualifyByName_(qualifyByName), qualifyByInterface_(qualifyByInterface)
{
}

const char* ClientHooks::prefix(Moment moment)
{
    switch (moment) {
    case Moment::BeforeBind:
        return "onClientBeforeBind";
    case Moment::AfterBind:
        return "onClientAfterBind";
    case Moment::BeforeUnbind:
        return "onClientBeforeUnbind";
    case Moment::AfterUnbind:
        return "onClientAfterUnbind";
    }
    // Reached only by a value outside the four listed moments.
    return "";
}

wxString ClientHooks::keySegment(const wxString& text)
{
    wxString segment = AutoUseKeys::keySegment(text);
    // "=" is escaped as well, because parseSetting splits a setting at its first "=" and a
    // qualifier holding one would cut the key short.
    segment.Replace("=", "%3D");
    return segment;
}

std::array<wxString, 3> ClientHooks::keys(Moment moment, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                          const wxString& qualifier)
{
    const wxString p = prefix(moment);
    const wxString q = keySegment(qualifier);
    // Vendor comes before product, in four hex digits. Vendor 0x1234, product 0x5678, address 7
    // and qualifier "srv" at BeforeBind give "/Events/onClientBeforeBind.1234.5678.7.srv",
    // "/Events/onClientBeforeBind.1234.5678" and "/Events/onClientBeforeBind.srv".
    return {wxString::Format("/Events/%s.%04x.%04x.%u.%s", p, idVendor, idProduct, address, q),
            wxString::Format("/Events/%s.%04x.%04x", p, idVendor, idProduct),
            wxString::Format("/Events/%s.%s", p, q)};
}

std::vector<ClientHooks::Command> ClientHooks::commands(Moment moment, const DeviceEvent& device,
                                                       const ConnectionEvent& connection, uint32_t address)
{
    const wxString qualifier = AutoUseKeys::serverQualifier(connection.serverName, connection.serverSerial,
                                                            connection.interfaceName, qualifyByName_,
                                                            qualifyByInterface_);
    std::vector<Command> found;
    for (const wxString& key : keys(moment, device.idVendor, device.idProduct, address, qualifier)) {
        wxString command;
        // An empty command is a removed hook that the system-wide file holds.
        if (!config_.queryConfigString(key, command) || command.empty())
            continue;
        found.push_back(Command{key, command});
        // For every moment but BeforeBind, the most specific hook found wins and the rest are not
        // read.
        if (moment != Moment::BeforeBind)
            break;
    }
    return found;
}

void ClientHooks::executeClientHook(const wxString& key, const wxString& command, const Track& track)
{
    const int status = runCommand(command, track);
    wxLogMessage("Executed %s \"%s\" returned %d", key, command, status);
}

int ClientHooks::runCommand(const wxString& command, const Track& track)
{
    // Everything the child needs is made before the fork.
    wxCharBuffer native = command.mb_str(wxConvLibc);
    // A failed native conversion leaves the buffer null, and then an empty command string is
    // passed to the shell.
    std::vector<char> text;
    if (native.data() != nullptr)
        text.assign(native.data(), native.data() + native.length());
    text.push_back('\0');
    std::string shell = kShell;
    std::string flag = "-c";
    // The argument strings live in locals so argv can point at writable characters for as long as
    // ChildProcess::run needs them.
    char* argv[] = {&shell[0], &flag[0], text.data(), nullptr};
    return ChildProcess::run(kShell, argv, environ, track);
}

bool ClientHooks::parseSetting(const wxString& text, wxString& key, wxString& value)
{
    const size_t equals = text.find('=');
    if (equals == wxString::npos)
        return false;
    key = text.substr(0, equals);
    value = text.substr(equals + 1);
    // The prefix check ignores case, while the key keeps its own case in the result.
    if (key.Upper().StartsWith("ONCLIENT"))
        key = "/Events/" + key;
    return true;
}
