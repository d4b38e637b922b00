#pragma once

#include "link/Transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

// A Transport whose byte operations run over memory: reads take from
// `incoming` (at most rxChunk bytes a call), then end as rxEnd says; writes
// append to `outgoing` (at most txChunk bytes a call) until txLimit bytes,
// then end as txEnd says. The TLS operations do the same, counted apart;
// the framing's stream takes the ones that useTLS names.
class ScriptedTransport : public Transport {
public:
    struct End {
        int result;  // 0 (peer closed) or -1
        int err;     // errno for -1
    };

    explicit ScriptedTransport(Application* app = nullptr, bool tls = false)
        : Transport(app, "scripted", 1, tls), scriptedStream_(*this)
    {
        useStream(scriptedStream_);
    }

    std::string incoming;
    size_t readPos = 0;
    size_t rxChunk = SIZE_MAX;
    End rxEnd{0, 0};
    int eagainBeforeData = 0;  // this many reads give -1/EAGAIN first
    std::function<void(size_t callNumber)> onRecv;

    std::string outgoing;
    size_t txChunk = SIZE_MAX;
    size_t txLimit = SIZE_MAX;
    End txEnd{0, 0};

    int lastSSLError = 0;
    int recvCalls = 0, sendCalls = 0, tlsCalls = 0;

    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    void close() override {}
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastSSLError() override { return lastSSLError; }
    int recv(void* buffer, int length) override { return doRead(buffer, length); }
    int readSSL(void* buffer, int length) override
    {
        ++tlsCalls;
        return doRead(buffer, length);
    }
    int send(const void* bytes, int length) override { return doWrite(bytes, length); }
    int writeSSL(const void* bytes, int length) override
    {
        ++tlsCalls;
        return doWrite(bytes, length);
    }
    // A try gives -1/EAGAIN while wouldBlock is set, and every
    // tryBlockEvery-th call (when not 0); otherwise it writes as the other
    // operations do.
    std::atomic<bool> wouldBlock{false};
    unsigned tryBlockEvery = 0;
    std::atomic<unsigned> tryCalls{0};
    virtual int trySend(const void* bytes, int length)
    {
        const unsigned call = ++tryCalls;
        if (wouldBlock || (tryBlockEvery != 0 && call % tryBlockEvery == 0)) {
            errno = EAGAIN;
            return -1;
        }
        return useTLS() ? writeSSL(bytes, length) : doWrite(bytes, length);
    }
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

private:
    class Stream : public ByteStream {
    public:
        explicit Stream(ScriptedTransport& t) : t_(t) {}
        int read(void* buffer, int length) override
        {
            return t_.useTLS() ? t_.readSSL(buffer, length) : t_.recv(buffer, length);
        }
        int write(const void* bytes, int length) override
        {
            return t_.useTLS() ? t_.writeSSL(bytes, length) : t_.send(bytes, length);
        }
        int tryWrite(const void* bytes, int length) override { return t_.trySend(bytes, length); }
        int errorNumber(int savedErrno) const override { return t_.useTLS() ? t_.lastSSLError : savedErrno; }
        void shutdown() override {}

    private:
        ScriptedTransport& t_;
    };
    Stream scriptedStream_;

    int doRead(void* buffer, int length)
    {
        ++recvCalls;
        if (onRecv)
            onRecv(static_cast<size_t>(recvCalls));
        if (eagainBeforeData > 0) {
            --eagainBeforeData;
            errno = EAGAIN;
            return -1;
        }
        size_t left = incoming.size() - readPos;
        if (left == 0) {
            errno = rxEnd.err;
            return rxEnd.result;
        }
        size_t n = std::min({left, rxChunk, static_cast<size_t>(length)});
        std::memcpy(buffer, incoming.data() + readPos, n);
        readPos += n;
        return static_cast<int>(n);
    }
    int doWrite(const void* bytes, int length)
    {
        ++sendCalls;
        if (outgoing.size() >= txLimit) {
            errno = txEnd.err;
            return txEnd.result;
        }
        size_t n = std::min({static_cast<size_t>(length), txChunk, txLimit - outgoing.size()});
        outgoing.append(static_cast<const char*>(bytes), n);
        return static_cast<int>(n);
    }
};
