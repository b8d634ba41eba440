#include "util/clock.h"

namespace nimbuswatch::util {

bool SystemClock::wait_until(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (std::chrono::system_clock::now() >= deadline) {
            return true;
        }
        // The predicate only watches the stop token; the deadline is re-checked
        // in the loop so that a wall-clock step cannot make us fire early.
        cv_.wait_until(lock, stop, deadline, [] { return false; });
    }
    return false;
}

SystemClock& SystemClock::instance() {
    // Never destroyed: detached threads (a Discord post waiting out a rate
    // limit, say) may still wait on it while the process exits.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::wait_until(TimePoint deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    ++wait_calls_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    --waiters_;
    return reached;
}

void ManualClock::advance(Seconds by) {
    {
        std::lock_guard lock(mutex_);
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }
    cv_.notify_all();
}

void ManualClock::set(TimePoint to) {
    {
        std::lock_guard lock(mutex_);
        now_ = to;
    }
    cv_.notify_all();
}

std::uint64_t ManualClock::wait_calls() const {
    std::lock_guard lock(mutex_);
    return wait_calls_;
}

int ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

}  // namespace nimbuswatch::util
