#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace nimbuswatch::test {

namespace {

using namespace std::chrono_literals;

int listen_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("proxy: cannot listen");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Accepts one connection, giving up after `limit` or when `quit` is set.
int accept_one(int listener, const std::atomic<bool>& quit, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!quit && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    return -1;
}

}  // namespace

TcpProxy::TcpProxy(int target_port, bool ftp) : target_port_(target_port), ftp_(ftp) {
    listen_fd_ = listen_loopback(port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
    quit_ = true;
    changed_.notify_all();
    accept_thread_.join();
    // A relay may still open a data listener while it ends.
    for (;;) {
        std::list<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) {
            break;
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    ::close(listen_fd_);
}

void TcpProxy::spoil_next(Spoil how, std::uint64_t after_bytes) {
    std::lock_guard lock(mutex_);
    rule_ = Rule{how, after_bytes};
    spoiled_ = false;
    released_ = false;
}

bool TcpProxy::wait_spoiled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return spoiled_; });
}

void TcpProxy::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

std::optional<TcpProxy::Rule> TcpProxy::take_rule(bool data) {
    std::lock_guard lock(mutex_);
    if (ftp_ && !data) {
        return std::nullopt;
    }
    std::optional<Rule> rule = rule_;
    rule_.reset();
    return rule;
}

void TcpProxy::accept_loop() {
    for (;;) {
        const int client = accept_one(listen_fd_, quit_, 24h);
        if (client < 0) {
            return;
        }
        start_relay(client, target_port_, false);
    }
}

void TcpProxy::start_relay(int client, int server_port, bool data) {
    const int server = connect_loopback(server_port);
    if (server < 0) {
        ::close(client);
        return;
    }
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, client, server, data] { relay(client, server, data); });
}

int TcpProxy::open_data_listener(int server_port) {
    int port = 0;
    const int listener = listen_loopback(port);
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, listener, server_port] {
        const int client = accept_one(listener, quit_, 30s);
        ::close(listener);
        if (client < 0) {
            return;
        }
        const int server = connect_loopback(server_port);
        if (server < 0) {
            ::close(client);
            return;
        }
        relay(client, server, true);
    });
    return port;
}

std::string TcpProxy::rewrite_passive(const std::string& line) {
    if (line.rfind("227 ", 0) == 0) {
        const auto open = line.find('(');
        const auto close = line.find(')', open);
        unsigned h[4];
        unsigned p1 = 0;
        unsigned p2 = 0;
        if (open != std::string::npos && close != std::string::npos &&
            std::sscanf(line.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3],
                        &p1, &p2) == 6) {
            const int port = open_data_listener(static_cast<int>(p1 * 256 + p2));
            return line.substr(0, open) + "(127,0,0,1," + std::to_string(port / 256) + "," +
                   std::to_string(port % 256) + line.substr(close);
        }
    } else if (line.rfind("229 ", 0) == 0) {
        const auto open = line.find("(|||");
        const auto close = line.find("|)", open == std::string::npos ? 0 : open + 4);
        if (open != std::string::npos && close != std::string::npos) {
            const int server_port = std::stoi(line.substr(open + 4, close - open - 4));
            const int port = open_data_listener(server_port);
            return line.substr(0, open + 4) + std::to_string(port) + line.substr(close);
        }
    }
    return line;
}

void TcpProxy::relay(int client, int server, bool data) {
    std::optional<Rule> rule = take_rule(data);
    const bool rewrite = ftp_ && !data;
    std::uint64_t forwarded = 0;
    std::string pending;  // server -> client, an incomplete reply line
    bool client_open = true;
    bool server_open = true;
    bool discarding = false;  // truncated: the client's rest goes nowhere
    char buffer[16 * 1024];
    auto mark_spoiled = [&] {
        {
            std::lock_guard lock(mutex_);
            spoiled_ = true;
        }
        changed_.notify_all();
    };
    while (!quit_ && (client_open || (server_open && !discarding))) {
        pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                         {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, 50) <= 0) {
            continue;
        }
        if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                client_open = false;
                if (server_open) {
                    ::shutdown(server, SHUT_WR);
                }
            } else if (discarding) {
                // thrown away
            } else {
                std::size_t pass = static_cast<std::size_t>(n);
                if (rule && forwarded + pass >= rule->after_bytes) {
                    pass = static_cast<std::size_t>(rule->after_bytes - forwarded);
                }
                if (server_open && !send_all(server, buffer, pass)) {
                    server_open = false;
                }
                forwarded += pass;
                if (rule && forwarded >= rule->after_bytes) {
                    const Spoil how = rule->how;
                    rule.reset();
                    if (how == Spoil::cut) {
                        mark_spoiled();
                        break;
                    }
                    if (how == Spoil::freeze) {
                        mark_spoiled();
                        std::unique_lock lock(mutex_);
                        changed_.wait(lock, [&] { return released_ || quit_.load(); });
                        break;
                    }
                    ::close(server);
                    server = -1;
                    server_open = false;
                    discarding = true;
                    mark_spoiled();
                }
            }
        }
        if (server_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                server_open = false;
                if (client_open) {
                    if (!pending.empty()) {
                        send_all(client, pending.data(), pending.size());
                        pending.clear();
                    }
                    ::shutdown(client, SHUT_WR);
                }
                if (!discarding) {
                    break;
                }
            } else if (!rewrite) {
                if (!send_all(client, buffer, static_cast<std::size_t>(n))) {
                    client_open = false;
                }
            } else {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    const std::string line = rewrite_passive(pending.substr(0, end + 1));
                    pending.erase(0, end + 1);
                    if (!send_all(client, line.data(), line.size())) {
                        client_open = false;
                    }
                }
            }
        }
    }
    ::close(client);
    if (server >= 0) {
        ::close(server);
    }
}

}  // namespace nimbuswatch::test
