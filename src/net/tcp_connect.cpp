#include "net/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbuswatch::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCancelPoll{50};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Shared with the resolver thread, which may outlive the call.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    AddrList list;
};

bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load();
}

TcpConnectResult fail(TcpConnectResult::Failure why, std::string text) {
    TcpConnectResult r;
    r.failure = why;
    r.error = std::move(text);
    return r;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const auto tenths = (ms.count() + 50) / 100;
    return tenths % 10 == 0 ? std::to_string(tenths / 10)
                            : std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

TcpConnectResult connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout,
                             const std::atomic<bool>* cancel) {
    const auto deadline = Clock::now() + timeout;
    const std::string timed_out = "connection timed out after " + seconds_text(timeout) + " s";
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->list.reset(found);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();
    {
        std::unique_lock lock(lookup->mutex);
        while (!lookup->done) {
            if (cancelled(cancel)) {
                return fail(TcpConnectResult::Failure::cancelled, "cancelled");
            }
            if (Clock::now() >= deadline) {
                return fail(TcpConnectResult::Failure::timed_out,
                            timed_out + " (looking up " + host + ")");
            }
            lookup->done_cv.wait_for(lock, kCancelPoll);
        }
        if (lookup->status != 0) {
            return fail(TcpConnectResult::Failure::resolve,
                        "cannot resolve host " + host + ": " + ::gai_strerror(lookup->status));
        }
    }

    std::string last_error = "no address for " + host;
    for (const addrinfo* a = lookup->list.get(); a != nullptr; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last_error = std::string("cannot make a socket: ") + std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno != EINPROGRESS) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        int error = 0;
        while (rc != 0) {
            if (cancelled(cancel)) {
                ::close(fd);
                return fail(TcpConnectResult::Failure::cancelled, "cancelled");
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                ::close(fd);
                return fail(TcpConnectResult::Failure::timed_out, timed_out);
            }
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kCancelPoll).count()));
            if (n < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (n > 0) {
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                rc = 0;
            }
        }
        if (error != 0) {
            last_error = std::strerror(error);
            ::close(fd);
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        TcpConnectResult ok;
        ok.fd = fd;
        return ok;
    }
    return fail(TcpConnectResult::Failure::refused,
                "cannot connect to " + host + " port " + std::to_string(port) + ": " + last_error);
}

}  // namespace nimbuswatch::net
