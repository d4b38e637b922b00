/*
 * Runs the mDNS responder on its own thread. start opens and configures the UDP socket, then
 * launches run, which polls, parses each datagram, reports it through note and replies with one
 * answer or a flood. stop sets the atomic flag, joins the thread and closes the socket; the
 * destructor calls stop. The observer sits behind a mutex because note runs on the worker thread
 * while setNoteObserver may be called from another. answering_ and flood_ are read on each query,
 * so changing them affects the next question.
 */
#include "SimMdnsResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace simserver {

namespace {

std::string describe(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

SimMdnsResponder::SimMdnsResponder(MdnsAnnouncement announcement) : announcement_(std::move(announcement)) {}

SimMdnsResponder::~SimMdnsResponder() { stop(); }

void SimMdnsResponder::setNoteObserver(NoteObserver observer)
{
    std::lock_guard<std::mutex> lock(observerMutex_);
    observer_ = std::move(observer);
}

void SimMdnsResponder::note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(observerMutex_);
    if (observer_)
        observer_(line);
}

bool SimMdnsResponder::start(std::string* error)
{
    // Each failure stores the errno text and closes the socket, so start can be tried again.
    auto fail = [&](const char* what) {
        if (error != nullptr)
            *error = std::string(what) + ": " + std::strerror(errno);
        socket_.reset();
        return false;
    };
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket_.valid())
        return fail("socket");
    const int one = 1;
    const int zero = 0;
    // SO_REUSEADDR lets this bind to port 5353 share the port with other sockets that also set it.
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail("SO_REUSEADDR");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return fail("bind 5353");
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr("224.0.0.251");
    // Joins the group only on the loopback interface.
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail("join 224.0.0.251");
    if (::setsockopt(socket_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0)
        return fail("IP_MULTICAST_ALL");
    // stop_ is cleared before the thread starts, so a responder that was stopped can be started
    // again.
    stop_ = false;
    thread_ = std::thread(&SimMdnsResponder::run, this);
    return true;
}

void SimMdnsResponder::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    // The socket is closed only after the join, so run never polls a closed descriptor.
    socket_.reset();
}

void SimMdnsResponder::run()
{
    // A datagram longer than 9000 bytes is cut to this size by recvfrom and parsed as cut.
    std::vector<uint8_t> buffer(9000);
    while (!stop_) {
        pollfd p{socket_.get(), POLLIN, 0};
        // The 100 ms timeout bounds how long stop waits for the thread to notice stop_.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0 || from.sin_family != AF_INET)
            continue;
        const auto question = parseMdnsQuery(buffer.data(), static_cast<size_t>(n));
        if (!question)
            continue;
        // Reported before the answering and match checks, so questions that get no answer still
        // appear.
        note("MDNS-QUERY name=" + question->name + " type=" + std::to_string(question->type) +
             " class=" + std::to_string(question->qclass) + " len=" + std::to_string(n) + " from=" + describe(from));
        if (!answering_ || !mdnsQuestionMatches(*question, announcement_))
            continue;
        if (flood_ != 0) {
            sendFlood(*question, from, flood_);
            continue;
        }
        const std::vector<uint8_t> answer = buildMdnsAnswer(*question, announcement_);
        // "MDNS-ANSWER" is noted only when the whole datagram was sent.
        if (::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     sizeof from) == static_cast<ssize_t>(answer.size()))
            note("MDNS-ANSWER to=" + describe(from));
    }
}

void SimMdnsResponder::sendFlood(const MdnsQuestion& question, const sockaddr_in& to, unsigned count)
{
    MdnsAnnouncement fake = announcement_;
    unsigned sent = 0;
    for (unsigned i = 0; i < count && !stop_; ++i) {
        fake.ipv4 = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        fake.txtName = announcement_.txtName + " " + std::to_string(i);
        const std::vector<uint8_t> answer = buildMdnsAnswer(question, fake);
        if (::sendto(socket_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(answer.size()))
            ++sent;
        // The 1 ms pause paces the flood, and the loop's stop_ check lets stop cut a long flood
        // short.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    note("MDNS-FLOOD to=" + describe(to) + " sent=" + std::to_string(sent));
}

}  // namespace simserver
