#include "net/socket_watchdog.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace nimbuswatch::net {

namespace {

constexpr std::chrono::milliseconds kTick{50};

}  // namespace

SocketWatchdog::SocketWatchdog(const std::atomic<bool>* cancel) : cancel_(cancel) {}

SocketWatchdog::~SocketWatchdog() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void SocketWatchdog::add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    // A socket added to a tripped watch belongs to a dead connection too.
    if (fired_ != Fired::no) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void SocketWatchdog::remove(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

void SocketWatchdog::arm(std::chrono::milliseconds stall,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
        fired_ = Fired::no;
        stall_ = stall;
        deadline_ = deadline;
        last_bytes_ = bytes_moved_locked();
        last_progress_ = std::chrono::steady_clock::now();
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
}

void SocketWatchdog::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

SocketWatchdog::Fired SocketWatchdog::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

std::uint64_t SocketWatchdog::bytes_moved_locked() const {
    std::uint64_t total = 0;
    for (const int fd : fds_) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
            total += info.tcpi_bytes_acked + info.tcpi_bytes_received;
        }
    }
    return total;
}

void SocketWatchdog::trip_locked(Fired why) {
    fired_ = why;
    armed_ = false;
    for (const int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void SocketWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!armed_) {
            changed_.wait(lock, [&] { return quit_ || armed_; });
            continue;
        }
        changed_.wait_for(lock, kTick, [&] { return quit_; });
        if (quit_ || !armed_) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (cancel_ != nullptr && cancel_->load()) {
            trip_locked(Fired::cancelled);
            continue;
        }
        if (deadline_ && now >= *deadline_) {
            trip_locked(Fired::deadline);
            continue;
        }
        const std::uint64_t moved = bytes_moved_locked();
        if (moved != last_bytes_) {
            last_bytes_ = moved;
            last_progress_ = now;
        } else if (now - last_progress_ >= stall_) {
            trip_locked(Fired::stalled);
        }
    }
}

}  // namespace nimbuswatch::net
