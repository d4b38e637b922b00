#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

// Runs a body in a child process that has a network namespace and a mount
// namespace of its own: only the loopback device, up; /etc/hosts replaced by
// the given text and host names looked up in that file only. Whatever the
// body connects to stays inside the child's namespace. The body's text comes
// back; a text starting with "!" means the namespace could not be set up.
namespace privatenet {

inline bool writeFile(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

inline bool loopbackUp()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

inline bool bindOver(const std::string& source, const char* target)
{
    return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

inline std::string setUpChild(const std::string& dir)
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("!unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("!private mounts: ") + std::strerror(errno);
    if (!bindOver(dir + "/hosts", "/etc/hosts") || !bindOver(dir + "/nsswitch.conf", "/etc/nsswitch.conf"))
        return std::string("!bind: ") + std::strerror(errno);
    // Only a belt to the braces above: any DNS query would go to this
    // namespace's own loopback.
    bindOver(dir + "/resolv.conf", "/etc/resolv.conf");
    if (!loopbackUp())
        return std::string("!lo: ") + std::strerror(errno);
    return std::string();
}

inline std::string run(const std::string& hosts, const std::function<std::string()>& body, int limitSeconds = 30)
{
    char dirTemplate[] = "/tmp/qzcl-privnet-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
        return "!mkdtemp";
    const std::string dir = dirTemplate;
    writeFile(dir + "/hosts", "127.0.0.1 localhost\n" + hosts);
    writeFile(dir + "/nsswitch.conf", "hosts: files\n");
    writeFile(dir + "/resolv.conf", "nameserver 127.0.0.1\n");

    std::string out;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return "!pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = setUpChild(dir);
        if (text.empty())
            text = body();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t w = ::write(fds[1], text.data() + done, text.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "!fork";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    bool finished = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        char buffer[4096];
        ssize_t r = ::read(fds[0], buffer, sizeof buffer);
        if (r <= 0) {
            finished = true;
            break;
        }
        out.append(buffer, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    if (!finished) {
        ::kill(pid, SIGKILL);
        out = "!child ran out of time";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const char* name : {"/hosts", "/nsswitch.conf", "/resolv.conf"})
        ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
    return out;
}

// "key=value" lines into a map.
inline std::map<std::string, std::string> parse(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

}  // namespace privatenet
