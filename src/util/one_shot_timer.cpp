#include "util/one_shot_timer.h"

#include <condition_variable>
#include <mutex>

namespace nimbuswatch::util {

namespace {

// Count of timers that have neither fired nor been cancelled.
struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

// Never destroyed: a timer thread still running when the program exits (a
// detached one, or one whose owner is a static) must not find this state torn
// down by static destruction.
Pending& pending() {
    static Pending* const state = new Pending;
    return *state;
}

void pending_add(int delta) {
    Pending& p = pending();
    {
        std::lock_guard lock(p.mutex);
        p.count += delta;
    }
    p.cv.notify_all();
}

}  // namespace

struct OneShotTimer::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // fired or cancelled; pending count released
    std::thread::id thread_id;
};

OneShotTimer::OneShotTimer(Clock& clock, Seconds delay, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
    pending_add(1);
    const TimePoint deadline =
        clock.now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay);
    thread_ = std::jthread(
        [this, &clock, deadline, fn = std::move(fn), state = state_](std::stop_token stop) {
            {
                std::lock_guard lock(state->mutex);
                state->thread_id = std::this_thread::get_id();
            }
            const bool reached = clock.wait_until(deadline, stop);
            bool fire = false;
            {
                // Decided under the lock so that cancel() sees either "fired" or
                // "will never fire", never something in between.
                std::lock_guard lock(state->mutex);
                if (reached && !stop.stop_requested() && !state->done) {
                    fired_.store(true);
                    fire = true;
                }
            }
            if (fire) {
                fn();
            }
            std::lock_guard lock(state->mutex);
            if (!state->done) {
                state->done = true;
                pending_add(-1);
            }
            state->cv.notify_all();
        });
}

OneShotTimer::~OneShotTimer() {
    cancel();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void OneShotTimer::cancel() {
    std::lock_guard lock(state_->mutex);
    thread_.request_stop();
    const bool on_timer_thread = state_->thread_id == std::this_thread::get_id();
    // From inside the function the timer has already fired; its thread
    // releases the pending count when the function returns.
    if (!state_->done && !on_timer_thread && !fired_.load()) {
        state_->done = true;
        pending_add(-1);
        state_->cv.notify_all();
    }
}

void OneShotTimer::wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
}

void OneShotTimer::wait_for_all_pending() {
    Pending& p = pending();
    std::unique_lock lock(p.mutex);
    p.cv.wait(lock, [&p] { return p.count == 0; });
}

}  // namespace nimbuswatch::util
