/*
 * Makes sure the vhci_hcd driver is in the kernel before the client starts. It looks for the
 * driver's directory on the platform bus, runs modprobe from fixed paths, and failing that loads
 * module files in pairs. preload returns true only once the driver's directory is seen after one
 * of these steps, so the result reflects the kernel's state rather than what the loaders returned.
 */
#include "usbip/VhciModule.h"

#include "core/ChildProcess.h"
#include "usbip/ModuleLoader.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char* const kDriversDir = "/sys/bus/platform/drivers";
// Where Debian and its kin keep modprobe; no search path the environment
// could point elsewhere.
const char* const kModprobePaths[] = {"/sbin/modprobe", "/usr/sbin/modprobe"};

bool pathExists(const char* path)
{
    struct stat st;
    // lstat does not follow links, so a link counts as present even when its target is gone.
    return lstat(path, &st) == 0;
}

// modprobe's wait status; -1 (errno set) when it could not be run. Its
// messages go to our standard error.
int runModprobe()
{
    const char* program = nullptr;
    for (const char* path : kModprobePaths)
        if (access(path, X_OK) == 0) {
            program = path;
            break;
        }
    if (program == nullptr) {
        errno = ENOENT;
        return -1;
    }
    std::string name = "modprobe";
    std::string module = "vhci-hcd";
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // Exec-style vectors take char*, so the strings hold writable copies that outlive the call.
    char* argv[] = {&name[0], &module[0], nullptr};
    char* envp[] = {&path[0], nullptr};
    return ChildProcess::run(program, argv, envp);
}
}  // namespace

bool VhciModule::driverPresent()
{
    if (!wxDirExists(kDriversDir))
        return false;
    wxDir dir(kDriversDir);
    wxString found;
    // Matches any directory whose name starts with vhci_hcd, without following links; a drivers
    // directory that cannot be opened counts as no driver.
    return dir.IsOpened() && dir.GetFirst(&found, "vhci_hcd*", wxDIR_DIRS | wxDIR_NO_FOLLOW);
}

bool VhciModule::accessMissing()
{
    // Each of the four paths must allow the access the client needs; one failure is enough to
    // report access missing.
    return access("/sys/bus/platform/drivers/vhci_hcd", F_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/attach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/detach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/status", R_OK) != 0;
}

bool VhciModule::preload(const std::function<void(const wxString&)>& output)
{
    if (driverPresent())
        return true;
    // Only a failure to start modprobe is reported here; whatever modprobe exits with, the
    // driver's presence decides.
    if (runModprobe() == -1) {
        const int err = errno;
        std::fprintf(stderr, "Error %d modprobing vhci, %s\n", err, std::strerror(err));
    }
    if (driverPresent())
        return true;

    const char* pairs[2][2] = {{"usbip-core.ko", "vhci-hcd.ko"},
                               {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"}};
    // Module files are looked for first relative to the working directory, then under
    // /system/lib/modules. Only the first place holding both files is tried: usbip-core is loaded
    // before vhci-hcd, and a failure there ends the search.
    for (const auto& pair : pairs) {
        if (!pathExists(pair[0]) || !pathExists(pair[1]))
            continue;
        if (loadModule(pair[0], output) && loadModule(pair[1], output) && driverPresent())
            return true;
        break;
    }
    output("");
    wxLogError("Error preloading client driver, %s", "");
    return false;
}
