#include "usbip/VhciModule.h"

#include "usbip/ModuleLoader.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char* const kDriversDir = "/sys/bus/platform/drivers";

bool pathExists(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}
}  // namespace

bool VhciModule::driverPresent()
{
    if (!wxDirExists(kDriversDir))
        return false;
    wxDir dir(kDriversDir);
    wxString found;
    return dir.IsOpened() && dir.GetFirst(&found, "vhci_hcd*", wxDIR_DIRS | wxDIR_NO_FOLLOW);
}

bool VhciModule::accessMissing()
{
    return access("/sys/bus/platform/drivers/vhci_hcd", F_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/attach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/detach", W_OK) != 0 ||
           access("/sys/devices/platform/vhci_hcd/status", R_OK) != 0;
}

bool VhciModule::preload(const std::function<void(const wxString&)>& output)
{
    if (driverPresent())
        return true;
    errno = 0;
    int rc = std::system("modprobe vhci-hcd");
    if (rc == -1 || errno != 0) {
        int err = errno;
        std::fprintf(stderr, "Error %d modprobing vhci, %s", err, std::strerror(err));
    }
    if (driverPresent())
        return true;

    const char* pairs[2][2] = {{"usbip-core.ko", "vhci-hcd.ko"},
                               {"/system/lib/modules/usbip-core.ko", "/system/lib/modules/vhci-hcd.ko"}};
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
