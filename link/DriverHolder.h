#pragma once

#include <atomic>

class ClientDriver;

// Where protocol-handler threads find the application's client driver: the
// main thread makes it on first use while those threads already run, and
// deletes it only after every connection has closed.
using DriverHolder = std::atomic<ClientDriver*>;
