#pragma once

#include <functional>
#include <memory>

class Application;

// The lookup services that feed a connection manager with found servers.
// Finding servers sits above the link, so the composition root supplies
// how they are made.
class ServerLookup {
public:
    virtual ~ServerLookup() = default;
    // Main thread: the services take no more events; they end when destroyed.
    virtual void unbindHandlers() = 0;
};

// Main thread, while the manager starts.
using ServerLookupFactory = std::function<std::unique_ptr<ServerLookup>(Application* application)>;
