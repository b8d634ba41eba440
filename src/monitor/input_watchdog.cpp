#include "monitor/input_watchdog.h"

#include <algorithm>
#include <utility>

namespace nimbuswatch::monitor {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kStalledPoll{1000};

}  // namespace

InputWatchdog::InputWatchdog(util::Clock& clock, Options options, Hooks hooks)
    : clock_(clock), options_(options), hooks_(std::move(hooks)) {}

InputWatchdog::~InputWatchdog() {
    stop();
}

void InputWatchdog::start() {
    stop();
    {
        std::lock_guard lock(mutex_);
        last_block_ = clock_.now();
        stalled_ = false;
        silence_alarmed_ = false;
        attempts_ = 0;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void InputWatchdog::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

std::optional<InputWatchdog::StallEnd> InputWatchdog::block_arrived() {
    const util::TimePoint now = clock_.now();
    std::lock_guard lock(mutex_);
    std::optional<StallEnd> end;
    if (stalled_) {
        end = StallEnd{duration_cast<milliseconds>(now - last_block_), silence_alarmed_};
        stalled_ = false;
        silence_alarmed_ = false;
    }
    last_block_ = now;
    return end;
}

void InputWatchdog::note_silence(milliseconds silent_audio) {
    silent_audio_ms_.store(silent_audio.count(), std::memory_order_relaxed);
}

bool InputWatchdog::stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

bool InputWatchdog::silence_alarmed() const {
    std::lock_guard lock(mutex_);
    return silence_alarmed_;
}

int InputWatchdog::reopen_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
}

void InputWatchdog::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        util::TimePoint deadline;
        {
            std::lock_guard lock(mutex_);
            const milliseconds silent_before(silent_audio_ms_.load(std::memory_order_relaxed));
            const util::TimePoint silence_due =
                last_block_ +
                std::max(options_.silence_alarm_after - silent_before, milliseconds(0));
            if (!stalled_) {
                deadline = last_block_ + options_.stall_after;
            } else {
                // A block that ends the stall does not wake this thread: it
                // looks again at least once a second to watch for the next one.
                deadline = clock_.now() + kStalledPoll;
                if (hooks_.reopen) {
                    deadline = std::min(deadline, next_retry_);
                }
                if (!silence_alarmed_) {
                    deadline = std::min(deadline, silence_due);
                }
            }
        }
        if (!clock_.wait_until(deadline, stop)) {
            return;
        }

        // What is due now; each hook runs outside the lock.
        std::optional<milliseconds> stalled_for;
        bool reopen_now = false;
        bool silent_now = false;
        {
            std::lock_guard lock(mutex_);
            const util::TimePoint now = clock_.now();
            const milliseconds gone = duration_cast<milliseconds>(now - last_block_);
            if (!stalled_ && gone >= options_.stall_after) {
                stalled_ = true;
                silence_alarmed_ = false;
                attempts_ = 0;
                retry_delay_ = options_.first_retry;
                next_retry_ = now + retry_delay_;
                stalled_for = gone;
            } else if (stalled_ && hooks_.reopen && now >= next_retry_) {
                reopen_now = true;
                ++attempts_;
            }
            const milliseconds silent_before(silent_audio_ms_.load(std::memory_order_relaxed));
            if (stalled_ && !silence_alarmed_ &&
                silent_before + gone >= options_.silence_alarm_after) {
                silence_alarmed_ = true;
                silent_now = true;
            }
        }
        if (stalled_for && hooks_.on_stalled) {
            hooks_.on_stalled(*stalled_for);
        }
        if (silent_now && hooks_.on_silent) {
            hooks_.on_silent();
        }
        if (reopen_now) {
            (void)hooks_.reopen();
            std::lock_guard lock(mutex_);
            // The next attempt counts from the end of this one: an open that
            // hangs for a while does not turn into back-to-back attempts.
            retry_delay_ = std::min(retry_delay_ * 2, options_.max_retry);
            next_retry_ = clock_.now() + retry_delay_;
        }
    }
}

}  // namespace nimbuswatch::monitor
