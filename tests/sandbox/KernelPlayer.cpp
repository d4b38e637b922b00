#include "KernelPlayer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sandbox {

namespace {

using std::chrono::milliseconds;

const char* const kVhciDir = "/sys/devices/platform/vhci_hcd.0";
// Longest write accepted as an attach or detach line; a longer one is reported and not read from
// memory.
constexpr uint64_t kMaxLine = 256;
// Pipe size forced on every gate FIFO, and the size of the filler and drain buffers.
constexpr int kPipeSize = 4096;
constexpr milliseconds kScanPause(2);
// Drain time before scaling; it bounds how long one round of run may spend draining a gate.
constexpr milliseconds kDrainTime(3000);

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Shrinks the pipe to one page and fills it, so the next write blocks; the
// number of filler bytes put in.
size_t fillPipe(int fd)
{
    ::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
    static const char filler[kPipeSize] = {};
    size_t total = 0;
    // A pipe holds at most a few pages after the shrink; the bound only guards the loop.
    for (int round = 0; round < 1024; ++round) {
        // The FIFO is non-blocking, so once it is full the write fails with EAGAIN and the loop
        // ends.
        const ssize_t n = ::write(fd, filler, sizeof filler);
        if (n < 0 && errno == EINTR)
            continue;
        // The count returned is what drain must read back before it reaches the client's bytes.
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

std::optional<std::string> readSmallFile(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[512];
    // A single read of at most 511 bytes; anything beyond that is not read.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// Whole decimal numbers separated by single blanks, nothing else.
std::optional<std::vector<long>> numbers(const std::string& line, size_t count)
{
    // With count 4, "3 7 65538 3" gives {3, 7, 65538, 3}; two blanks, a leading or trailing blank,
    // a '+' sign or a fifth field make it fail.
    std::vector<long> out;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (at >= line.size() || line[at] != ' ')
                return std::nullopt;
            ++at;
        }
        const size_t start = at;
        // One leading minus is allowed; callers reject negative values in their range checks.
        if (at < line.size() && line[at] == '-')
            ++at;
        // A field stops at ten characters, minus included, so an eleven-digit number is cut short
        // and then fails the blank or end check.
        while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - start < 10)
            ++at;
        // An empty field or a lone '-' is refused.
        if (at == start || (at == start + 1 && line[start] == '-'))
            return std::nullopt;
        out.push_back(std::strtol(line.substr(start, at - start).c_str(), nullptr, 10));
    }
    // Anything after the last field, a newline included, makes the line fail.
    if (at != line.size())
        return std::nullopt;
    return out;
}

} // namespace

KernelPlayer::KernelPlayer(Sandbox& sandbox, pid_t client, int heldHighSpeedPorts) : client_(client)
{
    // Held ports count as used at speed 3, so attach refuses them and the status file shows them
    // taken; the bound keeps them on the high-speed hub.
    for (int port = 0; port < heldHighSpeedPorts && port < kFirstSuperSpeedPort; ++port) {
        ports_[static_cast<size_t>(port)].used = true;
        ports_[static_cast<size_t>(port)].speed = 3;
    }
    // The pidfd is what attach uses to copy the client's socket descriptors.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, client, 0)));
    if (!pidfd_)
        throw std::runtime_error(errnoText("pidfd_open"));
    vhciDir_ = sandbox.openFile(kVhciDir, O_PATH | O_DIRECTORY);
    if (!vhciDir_)
        throw std::runtime_error(errnoText(std::string("opening ") + kVhciDir));
    for (Gate* gate : {&attach_, &detach_}) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes the entry itself be checked as a FIFO, not something a link
        // points to.
        if (::fstatat(vhciDir_.get(), gate->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISFIFO(st.st_mode))
            throw std::runtime_error(std::string(gate->name) + " is not a FIFO: make the sandbox with vhciFifos");
        // O_RDWR makes the open neither block nor fail for want of a writer, and O_NONBLOCK lets
        // fillPipe stop once the pipe is full.
        gate->fifo.reset(::openat(vhciDir_.get(), gate->name, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!gate->fifo)
            throw std::runtime_error(errnoText(std::string("opening ") + gate->name));
        // Device and inode identify this FIFO when findBlockedWrite stats the client's
        // descriptors.
        gate->dev = st.st_dev;
        gate->ino = st.st_ino;
        // Filled so a client's write blocks in write(), where findBlockedWrite can see it.
        gate->filler = fillPipe(gate->fifo.get());
    }
    writeStatus();
    // Started last, once every member run uses has been set.
    thread_ = std::thread(&KernelPlayer::run, this);
}

KernelPlayer::~KernelPlayer()
{
    // run checks stop_ only between rounds, so join can wait for a drain in progress.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void KernelPlayer::run()
{
    while (!stop_) {
        // Each round tries attach, then detach, then closed streams, and sleeps only when none of
        // them did anything.
        const bool attached = serve(attach_);
        const bool detached = serve(detach_);
        const bool dropped = dropClosedStreams();
        if (!attached && !detached && !dropped)
            std::this_thread::sleep_for(kScanPause);
    }
}

std::optional<KernelPlayer::BlockedWrite> KernelPlayer::findBlockedWrite(const Gate& gate) const
{
    const std::string proc = "/proc/" + std::to_string(client_);
    DIR* tasks = ::opendir((proc + "/task").c_str());
    if (tasks == nullptr)
        return std::nullopt;
    std::optional<BlockedWrite> found;
    while (dirent* entry = ::readdir(tasks)) {
        // Skips "." and ".."; task entries are thread ids.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        auto text = readSmallFile(proc + "/task/" + entry->d_name + "/syscall");
        long number = -1;
        BlockedWrite write;
        unsigned long long fd = 0, buffer = 0, count = 0;
        // The syscall file gives the call number and its arguments in hex; only write calls count,
        // and the descriptor is bounded before it is used in a path.
        if (!text || std::sscanf(text->c_str(), "%ld %llx %llx %llx", &number, &fd, &buffer, &count) != 4 ||
            number != SYS_write || fd > 1u << 20)
            continue;
        struct stat st {};
        // The descriptor's file must be this gate's current FIFO, matched by device and inode.
        if (::stat((proc + "/fd/" + std::to_string(fd)).c_str(), &st) != 0 || st.st_dev != gate.dev ||
            st.st_ino != gate.ino)
            continue;
        write.fd = static_cast<int>(fd);
        write.buffer = buffer;
        write.count = count;
        found = write;
        // The first matching thread is served; others are found in later rounds.
        break;
    }
    ::closedir(tasks);
    return found;
}

std::optional<std::string> KernelPlayer::readClientMemory(uint64_t address, uint64_t count) const
{
    // Reading /proc/<pid>/mem needs ptrace-level access to the client.
    UniqueFd mem(::open(("/proc/" + std::to_string(client_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mem)
        return std::nullopt;
    std::string text(static_cast<size_t>(count), '\0');
    const ssize_t n = ::pread(mem.get(), text.data(), text.size(), static_cast<off_t>(address));
    // A short or failed read gives nothing rather than part of the line.
    if (n != static_cast<ssize_t>(count))
        return std::nullopt;
    return text;
}

bool KernelPlayer::serve(Gate& gate)
{
    // Returns true whenever a blocked write was found, even when its line is refused, so run does
    // not sleep.
    const std::optional<BlockedWrite> blocked = findBlockedWrite(gate);
    if (!blocked)
        return false;
    std::optional<std::string> line;
    // An oversized write leaves line empty, so it is reported twice: once for its size and once as
    // unreadable.
    if (blocked->count > kMaxLine)
        problem(std::string(gate.name) + ": a write of " + std::to_string(blocked->count) + " bytes");
    else
        line = readClientMemory(blocked->buffer, blocked->count);
    // The line is acted on before the client's write returns, so the status file and queued events
    // are already updated when it does.
    if (!line)
        problem(std::string(gate.name) + ": the client's line could not be read");
    else if (&gate == &attach_)
        attach(*line);
    else
        detach(*line);

    // The next write must find a full FIFO again before this one may end.
    Gate old{gate.name, std::move(gate.fifo), gate.dev, gate.ino, gate.filler};
    // openGate moves the gate's name to a new full FIFO before the old one is drained, so the
    // client's next write blocks on the new one.
    openGate(gate, &gate == &attach_ ? ".attach.next" : ".detach.next");
    // Reading the old FIFO empties its filler and then the client's bytes, which lets the blocked
    // write finish.
    drain(old, line.value_or(""));
    // openGate failed; the old FIFO stays the gate and is refilled, since the drain emptied it.
    if (!gate.fifo) {
        gate = std::move(old);
        gate.filler = fillPipe(gate.fifo.get());
    }
    return true;
}

void KernelPlayer::openGate(Gate& gate, const char* temporaryName)
{
    const int dir = vhciDir_.get();
    ::unlinkat(dir, temporaryName, 0);
    if (::mknodat(dir, temporaryName, S_IFIFO | 0200, 0) != 0) {
        problem(errnoText(std::string("mkfifo ") + temporaryName));
        return;
    }
    UniqueFd fifo(::openat(dir, temporaryName, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fifo || ::fstat(fifo.get(), &st) != 0) {
        problem(errnoText(std::string("opening ") + temporaryName));
        return;
    }
    const size_t filler = fillPipe(fifo.get());
    // The rename replaces the gate's name in one step; descriptors already open on the old FIFO
    // keep referring to it.
    if (::renameat(dir, temporaryName, dir, gate.name) != 0) {
        problem(errnoText(std::string("renaming ") + temporaryName));
        return;
    }
    // The gate changes only after every step succeeded; on failure it is left as the caller passed
    // it.
    gate.fifo = std::move(fifo);
    gate.dev = st.st_dev;
    gate.ino = st.st_ino;
    gate.filler = filler;
}

void KernelPlayer::drain(Gate& old, const std::string& expected)
{
    std::string got;
    // With filler 4096 and the line "1 3 2 3", 4103 bytes are expected.
    const size_t wanted = old.filler + expected.size();
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(kDrainTime);
    char buffer[kPipeSize];
    while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(old.fifo.get(), buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Nothing to read yet; waits up to 10 ms for the client's bytes.
        pollfd p{old.fifo.get(), POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    // The bytes after the filler must equal the line read from memory; a missing byte or an extra
    // one is reported.
    if (got.size() < old.filler || got.substr(old.filler) != expected)
        problem(std::string(old.name) + ": the FIFO gave \"" + (got.size() > old.filler ? got.substr(old.filler) : "") +
                "\" where the client's write held \"" + expected + "\"");
}

void KernelPlayer::attach(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before parsing, so writes() includes lines that are then refused.
        writes_.push_back("attach " + line);
    }
    // Fields are port, socket descriptor in the client, devid and speed.
    const auto fields = numbers(line, 4);
    if (!fields) {
        problem("attach: unreadable line \"" + line + "\"");
        return;
    }
    const long port = (*fields)[0];
    const long sockfd = (*fields)[1];
    const long devid = (*fields)[2];
    const long speed = (*fields)[3];
    if (port < 0 || port >= kPorts || devid < 0 || speed < 1 || speed > 6 || sockfd < 0) {
        problem("attach: arguments out of range in \"" + line + "\"");
        return;
    }
    // Speed 5 belongs only to ports from kFirstSuperSpeedPort on, and those take only speed 5;
    // speed 3 on such a port fails.
    if ((speed == 5) != (port >= kFirstSuperSpeedPort)) {
        problem("attach: speed " + std::to_string(speed) + " on port " + std::to_string(port) + " of the other hub");
        return;
    }
    if (ports_[static_cast<size_t>(port)].used) {
        problem("attach: port " + std::to_string(port) + " is not free");
        return;
    }
    // pidfd_getfd copies the client's descriptor into this process; it must be a stream socket.
    UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_.get(), static_cast<int>(sockfd), 0)));
    int type = 0;
    socklen_t typeLength = sizeof type;
    struct stat st {};
    if (!copy || ::fstat(copy.get(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(copy.get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
        problem("attach: descriptor " + std::to_string(sockfd) + " of the client is no stream socket");
        return;
    }
    Port& entry = ports_[static_cast<size_t>(port)];
    entry.used = true;
    entry.speed = static_cast<unsigned>(speed);
    entry.devid = static_cast<uint32_t>(devid);
    entry.sockfd = static_cast<int>(sockfd);
    // The port keeps its own duplicate while the Attachment receives the copy, so each owner
    // closes its own descriptor.
    entry.socket.reset(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 0));
    // Written before the attachment is queued, so a waiter woken by it already sees the new
    // status.
    writeStatus();

    Attachment attachment;
    attachment.port = static_cast<int>(port);
    attachment.sockfd = static_cast<int>(sockfd);
    attachment.devid = static_cast<uint32_t>(devid);
    attachment.speed = static_cast<unsigned>(speed);
    attachment.socket = std::move(copy);
    std::lock_guard<std::mutex> lock(mutex_);
    attached_.push_back(std::move(attachment));
    changed_.notify_all();
}

void KernelPlayer::detach(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back("detach " + line);
    }
    const auto fields = numbers(line, 1);
    // A detach line is a single port number within range.
    if (!fields || (*fields)[0] < 0 || (*fields)[0] >= kPorts) {
        problem("detach: unusable line \"" + line + "\"");
        return;
    }
    const int port = static_cast<int>((*fields)[0]);
    Port& entry = ports_[static_cast<size_t>(port)];
    if (!entry.used) {
        problem("detach: port " + std::to_string(port) + " already detached");
        return;
    }
    // The kernel shuts the device's stream down, which ends the client's reader.
    ::shutdown(entry.socket.get(), SHUT_RDWR);
    // Resetting the entry closes the player's duplicate; the socket held in the test's Attachment
    // is separate.
    entry = Port();
    writeStatus();
    std::lock_guard<std::mutex> lock(mutex_);
    detached_.push_back(port);
    changed_.notify_all();
}

bool KernelPlayer::dropClosedStreams()
{
    bool any = false;
    for (int port = 0; port < kPorts; ++port) {
        Port& entry = ports_[static_cast<size_t>(port)];
        if (!entry.used)
            continue;
        // POLLRDHUP, POLLHUP or POLLERR mean the client closed or shut down its end; such a port
        // is freed like a detach but reported through waitForDrop.
        pollfd p{entry.socket.get(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
            continue;
        ::shutdown(entry.socket.get(), SHUT_RDWR);
        entry = Port();
        writeStatus();
        any = true;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_.push_back(port);
        changed_.notify_all();
    }
    return any;
}

void KernelPlayer::writeStatus()
{
    // Used rows show state 006 and free rows 004; local_busid is hub-port, with hub 1 for high
    // speed and 2 for super speed and ports counted from 1 within each hub.
    std::string text = "hub port sta spd dev      sockfd local_busid\n";
    for (int port = 0; port < kPorts; ++port) {
        const Port& entry = ports_[static_cast<size_t>(port)];
        const bool super = port >= kFirstSuperSpeedPort;
        char row[96];
        if (entry.used)
            std::snprintf(row, sizeof row, "%s  %04d 006 %03u %08" PRIx32 " %06d %d-%d\n", super ? "ss" : "hs", port,
                          entry.speed, entry.devid, entry.sockfd, super ? 2 : 1,
                          (super ? port - kFirstSuperSpeedPort : port) + 1);
        else
            std::snprintf(row, sizeof row, "%s  %04d 004 000 00000000 000000 0-0\n", super ? "ss" : "hs", port);
        text += row;
    }
    // Replaced whole, so a reader never sees half a table.
    const int dir = vhciDir_.get();
    // Written under a temporary name and renamed over status.
    UniqueFd file(::openat(dir, ".status.next", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
    if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::renameat(dir, ".status.next", dir, "status") != 0) {
        problem(errnoText("writing the status file"));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Updated only after the rename succeeded, so statusText returns the last table that reached
    // the file.
    status_ = text;
}

void KernelPlayer::problem(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(text);
}

std::optional<Attachment> KernelPlayer::waitForAttach(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once when an attachment is already queued and ignores spurious
    // wakeups; attachments are handed out oldest first.
    if (!changed_.wait_for(lock, scaledTimeout(timeout), [&] { return !attached_.empty(); }))
        return std::nullopt;
    Attachment first = std::move(attached_.front());
    attached_.pop_front();
    return first;
}

std::optional<int> KernelPlayer::waitForDetach(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Same as waitForAttach, for ports freed by a detach line.
    if (!changed_.wait_for(lock, scaledTimeout(timeout), [&] { return !detached_.empty(); }))
        return std::nullopt;
    const int port = detached_.front();
    detached_.pop_front();
    return port;
}

std::optional<int> KernelPlayer::waitForDrop(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Same as waitForAttach, for ports freed because the client closed its stream.
    if (!changed_.wait_for(lock, scaledTimeout(timeout), [&] { return !dropped_.empty(); }))
        return std::nullopt;
    const int port = dropped_.front();
    dropped_.pop_front();
    return port;
}

std::vector<std::string> KernelPlayer::writes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, since the player's thread keeps appending.
    return writes_;
}

std::vector<std::string> KernelPlayer::problems() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

std::string KernelPlayer::statusText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

} // namespace sandbox
