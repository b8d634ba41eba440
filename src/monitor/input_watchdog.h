#pragma once
// InputWatchdog: notices an audio input that has stopped delivering blocks
// and brings it back.
//
// Block arrivals are watched on the wall clock (the injected Clock), never
// by counting samples: an input that delivers nothing has no samples to
// count. When no block has come for `stall_after`, on_stalled runs once;
// an input that can be reopened is then reopened after `first_retry`, and
// again with the delay doubled up to `max_retry`, for as long as nothing
// comes. While nothing comes, the dead-air alarm's hold is counted on the
// wall clock too (from the silent audio before the stall, which the fan-out
// reports with note_silence): on_silent runs once when it is reached. The
// first block after a stall ends it: block_arrived returns how long the
// input was gone.
//
// Threads: block_arrived and note_silence on the fan-out thread; start and
// stop on the thread that runs the monitor (stop joins the watchdog's
// thread, so a reopen in progress finishes first); the hooks run on the
// watchdog's thread, never under its lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "util/clock.h"

namespace nimbuswatch::monitor {

class InputWatchdog {
  public:
    struct Options {
        std::chrono::milliseconds stall_after{5000};
        std::chrono::milliseconds first_retry{1000};
        std::chrono::milliseconds max_retry{10000};
        // The dead-air alarm's hold (silence in a row before it is raised).
        std::chrono::milliseconds silence_alarm_after{std::chrono::minutes(5)};
    };

    struct Hooks {
        // `gone`: time since the last block.
        std::function<void(std::chrono::milliseconds gone)> on_stalled;
        // Closes and reopens the input; empty for an input that cannot be
        // reopened (standard input, a file). True when it opened again.
        std::function<bool()> reopen;
        std::function<void()> on_silent;
    };

    InputWatchdog(util::Clock& clock, Options options, Hooks hooks);
    ~InputWatchdog();

    InputWatchdog(const InputWatchdog&) = delete;
    InputWatchdog& operator=(const InputWatchdog&) = delete;

    // Starts watching; the time until the first block counts from here.
    void start();
    void stop();

    // How a stall ended: how long the input was gone (from the last block
    // before it to the one that ended it), and whether on_silent ran.
    struct StallEnd {
        std::chrono::milliseconds gone{0};
        bool silence_alarmed = false;
    };
    // One block has arrived; the end of a stall, if it ended one.
    std::optional<StallEnd> block_arrived();
    // The length of the silence the audio itself ends with (0 after a block
    // with sound): the dead-air alarm's count so far.
    void note_silence(std::chrono::milliseconds silent_audio);

    bool stalled() const;
    // Whether on_silent has run in the current stall.
    bool silence_alarmed() const;
    // Reopen attempts in the current (or last) stall.
    int reopen_attempts() const;

  private:
    void run(std::stop_token stop);

    util::Clock& clock_;
    Options options_;
    Hooks hooks_;

    mutable std::mutex mutex_;
    util::TimePoint last_block_{};
    bool stalled_ = false;
    bool silence_alarmed_ = false;
    std::chrono::milliseconds retry_delay_{0};
    util::TimePoint next_retry_{};
    int attempts_ = 0;
    std::atomic<std::int64_t> silent_audio_ms_{0};

    std::jthread thread_;
};

}  // namespace nimbuswatch::monitor
