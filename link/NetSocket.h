#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The socket layer under the TLS client: one descriptor per context, a
// connect with a time-out, and the byte operations that the TLS library
// calls through its I/O callbacks. Results are the TLS library's network
// error codes, so its error texts describe them; nothing here logs.

// One socket; -1 when there is none. Read by the send and receive threads
// while a closing thread may clear it.
struct net_context {
    std::atomic<int> fd{-1};
};

constexpr int kNetProtoTcp = 0;
constexpr int kNetProtoUdp = 1;

void net_init(net_context* ctx);

// Opens and connects a socket to host:port, waiting at most timeoutMs for a
// connect in progress (0 waits without limit). 0 with the connected socket,
// blocking, in ctx; else a negative code (-1 when the wait itself failed, in
// which case the socket stays in ctx for net_free).
int net_connect_timeout(net_context* ctx, const char* host, const char* port, int proto, uint32_t timeoutMs);

int net_set_block(net_context* ctx);
int net_set_nonblock(net_context* ctx);

// I/O callbacks; ctx is a net_context.
int net_send(void* ctx, const unsigned char* buf, size_t len);
int net_recv(void* ctx, unsigned char* buf, size_t len);
int net_recv_timeout(void* ctx, unsigned char* buf, size_t len, uint32_t timeoutMs);

// Shuts the socket down and closes it, once.
void net_free(net_context* ctx);
