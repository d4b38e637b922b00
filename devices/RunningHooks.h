#pragma once

#include "devices/ClientHooks.h"

#include <wx/string.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// The hook commands that threads of one owner run, so that shut-down can end
// them. Every call is made under the owner's mutex.
class RunningHooks {
public:
    // A command still running when its owner stops has this long from the
    // stop before its process group is ended.
    static constexpr std::chrono::seconds kStopGrace{3};
    // After SIGTERM, before SIGKILL.
    static constexpr std::chrono::seconds kTermGrace{1};

    using Execute =
        std::function<void(const wxString& key, const wxString& command, const ClientHooks::Track& track)>;

    // Runs one command with `lock` (of the owner's mutex) released meanwhile.
    void run(std::unique_lock<std::mutex>& lock, const Execute& execute, const std::string& key,
             const std::string& command);
    size_t count() const { return running_.size(); }

    // Waits with the owner's lock until stopAt + kStopGrace for the commands
    // to end, then logs and ends each one's process group: SIGTERM (with
    // SIGCONT, for a stopped one), kTermGrace, SIGKILL.
    void endAll(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point stopAt);

private:
    void signalAll(int signal);

    struct Command {
        std::string key;
        pid_t group = 0;
    };
    std::map<uint64_t, Command> running_;
    uint64_t next_ = 0;
    std::condition_variable finished_;
};
