/*
 * Reports the request pipe path as the endpoint for the start-up log.
 */
#include "ipc/StandInIPCServer.h"

#include "core/PlatformPaths.h"

wxString StandInIPCServer::describeEndpoint() const
{
    return wxString(platformPaths.requestPipePath);
}
