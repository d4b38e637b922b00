#pragma once

#include "link/ServerLookup.h"

#include <memory>
#include <vector>

class Application;
class LookupService;

// Every kind of lookup the client runs: multicast DNS plain and TLS, manual
// hubs, plain and TLS reverse listeners; the reverse ones start when their
// setting is on.
class LookupServices : public ServerLookup {
public:
    explicit LookupServices(Application* application);
    ~LookupServices() override;

    void unbindHandlers() override;

    static std::unique_ptr<ServerLookup> make(Application* application);

private:
    std::vector<std::unique_ptr<LookupService>> services_;
};
