#pragma once
// Time source for every component that reads the time or waits for it.
// The live program uses SystemClock; tests use ManualClock and move time on
// by hand, so nothing needs to sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace nimbuswatch::util {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::duration<double>;

class Clock {
  public:
    virtual ~Clock() = default;
    // Current wall-clock time (UTC based; local time is derived from it).
    virtual TimePoint now() const = 0;
    // Blocks until now() >= deadline (true) or a stop is requested (false).
    virtual bool wait_until(TimePoint deadline, std::stop_token stop) = 0;

    // now() as seconds since the epoch, with fractions.
    double seconds() const { return Seconds(now().time_since_epoch()).count(); }
};

class SystemClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
    bool wait_until(TimePoint deadline, std::stop_token stop) override;

    // The process-wide instance used by the live program.
    static SystemClock& instance();

  private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
};

// A clock that only moves when told to. Thread-safe: waiters on other threads
// wake when advance() or set() passes their deadline.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

    TimePoint now() const override;
    bool wait_until(TimePoint deadline, std::stop_token stop) override;

    void advance(Seconds by);
    void set(TimePoint to);
    // Number of threads currently blocked in wait_until (lets tests know a
    // timer thread has reached its wait before they move the clock).
    int waiters() const;
    // Calls of wait_until so far (a thread that has woken and gone back to
    // its wait has called it once more).
    std::uint64_t wait_calls() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    TimePoint now_;
    int waiters_ = 0;
    std::uint64_t wait_calls_ = 0;
};

}  // namespace nimbuswatch::util
