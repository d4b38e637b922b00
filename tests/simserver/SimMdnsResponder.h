#pragma once

#include "SimFd.h"
#include "SimMdnsMessage.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace simserver {

// Answers multicast DNS questions for one service on UDP 5353: joined to
// 224.0.0.251 on 127.0.0.1 only (IP_MULTICAST_ALL off, so no other group's
// traffic arrives), answering by unicast to the asker's address and port.
// Meant for a private network namespace: it binds the wildcard address.
class SimMdnsResponder {
public:
    // Every question heard ("MDNS-QUERY ...") and each answer sent ("MDNS-ANSWER ...").
    using NoteObserver = std::function<void(const std::string&)>;

    explicit SimMdnsResponder(MdnsAnnouncement announcement);
    ~SimMdnsResponder();
    SimMdnsResponder(const SimMdnsResponder&) = delete;
    SimMdnsResponder& operator=(const SimMdnsResponder&) = delete;

    void setNoteObserver(NoteObserver observer);
    bool start(std::string* error);
    void stop();
    // While off, questions are still reported but not answered.
    void setAnswering(bool on) { answering_ = on; }

private:
    void run();
    void note(const std::string& line);

    MdnsAnnouncement announcement_;
    SimFd socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{true};
    std::mutex observerMutex_;
    NoteObserver observer_;
};

}  // namespace simserver
