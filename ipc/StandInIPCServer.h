#pragma once

#include "ipc/IPCServer.h"

// STAND-IN until the real control endpoints exist: starts, serves nothing.
class StandInIPCServer : public IPCServer {
public:
    bool start() override { return true; }
    void stop() override {}
    wxString describeEndpoint() const override;
};
