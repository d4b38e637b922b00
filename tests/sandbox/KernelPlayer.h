#pragma once

#include "Sandbox.h"
#include "UniqueFd.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

// A device the client handed to the kernel.
struct Attachment {
    int port = -1;
    // The client's own descriptor number, as its attach line gave it.
    int sockfd = -1;
    uint32_t devid = 0;
    unsigned speed = 0;
    // The test's copy of that socket: the kernel's end of the device.
    UniqueFd socket;
};

// Plays vhci_hcd's sysfs side for one client process in a sandbox made with
// Options::vhciFifos, so the client's own attach and detach writes run
// unchanged.
//
// The attach and detach files are FIFOs that the player keeps full, so each
// write of the client blocks inside the write call, as a write to the real
// file does while the kernel takes the socket over. The player then finds
// the blocked thread in /proc/<pid>/task/*/syscall, reads the line from the
// client's memory, takes its own copy of the named socket with
// pidfd_getfd(2), updates the status file as the kernel does (port in use,
// speed, devid, sockfd; free again on detach, when it also shuts the
// device's socket down), puts a fresh full FIFO in place for the next write,
// and only then drains the old one, which lets the client's write return.
// The client thus never sees a status file older than its own last write.
//
// When the client closes its end of a device's stream, the port goes free
// as the kernel frees it after a connection error, without a detach.
//
// Needs root and a kernel from 5.6. Writes the real kernel would refuse
// (unknown or busy port, wrong hub for the speed, not a socket) change
// nothing and are reported by problems().
class KernelPlayer {
public:
    // The first `heldHighSpeedPorts` high-speed ports are used from the start
    // by devices of other programs.
    KernelPlayer(Sandbox& sandbox, pid_t client, int heldHighSpeedPorts = 0);
    ~KernelPlayer();

    KernelPlayer(const KernelPlayer&) = delete;
    KernelPlayer& operator=(const KernelPlayer&) = delete;

    // The next device attached, in order.
    std::optional<Attachment> waitForAttach(std::chrono::milliseconds timeout);
    // The port of the next detach, in order.
    std::optional<int> waitForDetach(std::chrono::milliseconds timeout);
    // The port of the next device whose stream the client closed without a detach.
    std::optional<int> waitForDrop(std::chrono::milliseconds timeout);
    // Every line the client wrote, "attach <line>" or "detach <line>".
    std::vector<std::string> writes() const;
    std::vector<std::string> problems() const;
    std::string statusText() const;

    static constexpr int kPorts = 30;
    // Ports below this one belong to the high-speed hub, the rest to the super-speed one.
    static constexpr int kFirstSuperSpeedPort = 15;

private:
    struct Gate {
        const char* name;
        UniqueFd fifo;
        dev_t dev = 0;
        ino_t ino = 0;
        size_t filler = 0;
    };
    struct BlockedWrite {
        int fd = -1;
        uint64_t buffer = 0;
        uint64_t count = 0;
    };
    struct Port {
        bool used = false;
        unsigned speed = 0;
        uint32_t devid = 0;
        int sockfd = 0;
        UniqueFd socket;
    };

    void run();
    bool serve(Gate& gate);
    std::optional<BlockedWrite> findBlockedWrite(const Gate& gate) const;
    std::optional<std::string> readClientMemory(uint64_t address, uint64_t count) const;
    void attach(const std::string& line);
    void detach(const std::string& line);
    bool dropClosedStreams();
    void openGate(Gate& gate, const char* temporaryName);
    void drain(Gate& old, const std::string& expected);
    void writeStatus();
    void problem(const std::string& text);

    const pid_t client_;
    UniqueFd pidfd_;
    UniqueFd vhciDir_;
    Gate attach_{"attach", UniqueFd(), 0, 0, 0};
    Gate detach_{"detach", UniqueFd(), 0, 0, 0};
    std::array<Port, kPorts> ports_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Attachment> attached_;
    std::deque<int> detached_;
    std::deque<int> dropped_;
    std::vector<std::string> writes_;
    std::vector<std::string> problems_;
    std::string status_;

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sandbox
