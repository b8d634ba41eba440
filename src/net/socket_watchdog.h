#pragma once
// SocketWatchdog: puts an honest end to blocking network calls.
//
// The SSH and FTP libraries wait inside their own calls (a frozen server, a
// reply that never comes, a close that flushes into a full buffer). While the
// watchdog is armed for a call, its own thread looks at the registered TCP
// sockets every 50 ms and shuts them down (shutdown(2); the descriptors stay
// open and stay the library's) when no byte has been acknowledged or received
// on any of them for the stall time, when the call's deadline passes, or as
// soon as the cancel flag is set. The blocked call then fails at once, and the
// owner reads why from fired().
//
// Threads: add, remove, arm, disarm and fired are called by the one thread
// that owns the connection; only the watchdog's thread shuts sockets down,
// under the same lock as add/remove, so a descriptor is never touched after
// remove() has returned. Time-outs run on the monotonic clock: they measure
// network silence, which a wall-clock step must not shorten or stretch.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nimbuswatch::net {

class SocketWatchdog {
  public:
    enum class Fired { no, stalled, deadline, cancelled };

    // `cancel` may be null; it must outlive the watchdog.
    explicit SocketWatchdog(const std::atomic<bool>* cancel = nullptr);
    ~SocketWatchdog();
    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;

    void add(int fd);
    // Call before the descriptor is closed.
    void remove(int fd);

    // Watches from now on: stall time, and an absolute deadline (none: only
    // the stall time). Resets fired().
    void arm(std::chrono::milliseconds stall,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void disarm();
    // Why the sockets were shut down since the last arm(), or Fired::no.
    Fired fired() const;
    // True once the sockets were shut down: the connection is dead.
    bool tripped() const { return fired() != Fired::no; }

    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

  private:
    void run();
    std::uint64_t bytes_moved_locked() const;
    void trip_locked(Fired why);

    const std::atomic<bool>* cancel_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> fds_;
    bool armed_ = false;
    bool quit_ = false;
    Fired fired_ = Fired::no;
    std::chrono::milliseconds stall_{0};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::uint64_t last_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_;
    std::thread thread_;
};

// Arms a watchdog for one scope.
class WatchdogScope {
  public:
    WatchdogScope(SocketWatchdog& watchdog, std::chrono::milliseconds stall,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
        : watchdog_(watchdog) {
        watchdog_.arm(stall, deadline);
    }
    ~WatchdogScope() { watchdog_.disarm(); }
    WatchdogScope(const WatchdogScope&) = delete;
    WatchdogScope& operator=(const WatchdogScope&) = delete;

  private:
    SocketWatchdog& watchdog_;
};

}  // namespace nimbuswatch::net
