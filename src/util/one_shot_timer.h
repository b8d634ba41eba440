#pragma once
// A cancellable one-shot timer on a Clock: runs a function once on its own
// thread when the delay has passed, unless cancelled first.
//
// Threads: start/cancel/wait from any thread; the function runs on the
// timer's thread. cancel() from inside the function is harmless.
// Every timer registers itself so that the program can wait, before it exits,
// for timers that still have work to do (wait_for_all_pending()).

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "util/clock.h"

namespace nimbuswatch::util {

class OneShotTimer {
  public:
    OneShotTimer(Clock& clock, Seconds delay, std::function<void()> fn);
    ~OneShotTimer();  // cancels and joins (unless called on the timer thread)

    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Stops the timer if it has not fired yet. Safe to call more than once,
    // and from the timer's own function.
    void cancel();
    // Blocks until the timer has fired (and its function returned) or was
    // cancelled. Must not be called from the timer's own function.
    void wait();
    bool fired() const { return fired_.load(); }

    // Blocks until every timer alive in the process has fired or been cancelled.
    static void wait_for_all_pending();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::atomic<bool> fired_{false};
    std::jthread thread_;
};

}  // namespace nimbuswatch::util
