#pragma once
// connect_tcp: a TCP connection to host:port within a time limit, which a
// cancel flag can end early.
//
// The name is looked up on a helper thread, so that a resolver that hangs
// cannot hold the caller past its limit (the helper is left to finish on its
// own). Each address is then tried in turn with a non-blocking connect.
// Any thread; the returned descriptor (blocking mode, close-on-exec,
// TCP_NODELAY) belongs to the caller.

#include <atomic>
#include <chrono>
#include <string>

namespace nimbuswatch::net {

struct TcpConnectResult {
    enum class Failure { none, resolve, refused, timed_out, cancelled };
    int fd = -1;
    Failure failure = Failure::none;
    std::string error;  // readable; empty on success
};

TcpConnectResult connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                             const std::atomic<bool>* cancel = nullptr);

}  // namespace nimbuswatch::net
