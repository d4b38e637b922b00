#pragma once

#include "Sandbox.h"
#include "UniqueFd.h"

#include <chrono>
#include <optional>
#include <string>

namespace sandbox {

// Stands in for a running client's control endpoint inside a sandbox: a
// request FIFO read until its writer closes it, and a response FIFO that
// gets the reply followed by the byte 0x01.
class FifoResponder {
public:
    // Creates both FIFOs and holds the request FIFO open for reading, so a
    // writer that opens it without blocking finds a reader at once.
    explicit FifoResponder(Sandbox& sandbox, std::string requestPath = "/tmp/qzclient",
                           std::string responsePath = "/tmp/qzclient_response");

    FifoResponder(const FifoResponder&) = delete;
    FifoResponder& operator=(const FifoResponder&) = delete;

    // Reads one request and answers it; the request text, or empty when no
    // request came or nobody opened the response FIFO in time.
    std::optional<std::string> serve(const std::string& reply, std::chrono::milliseconds timeout);
    // Whether a writer has opened the request FIFO since the last request was served.
    bool requestPending() const;

private:
    void openRequest();

    Sandbox& sandbox_;
    const std::string requestPath_;
    const std::string responsePath_;
    UniqueFd request_;
};

} // namespace sandbox
