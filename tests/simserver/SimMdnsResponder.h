#pragma once

#include "SimFd.h"
#include "SimMdnsMessage.h"

#include <netinet/in.h>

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
    // A hostile responder: each question is answered `count` times, one
    // answer a millisecond, each naming another server (address 10.x.y.z, the name
    // followed by " i"), which ends with "MDNS-FLOOD to=... sent=N". 0: one true answer.
    void setFlood(unsigned count) { flood_ = count; }

private:
    void run();
    void sendFlood(const MdnsQuestion& question, const sockaddr_in& to, unsigned count);
    void note(const std::string& line);

    MdnsAnnouncement announcement_;
    SimFd socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{true};
    std::atomic<unsigned> flood_{0};
    std::mutex observerMutex_;
    NoteObserver observer_;
};

}  // namespace simserver
