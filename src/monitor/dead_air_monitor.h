#pragma once
// DeadAirMonitor: notices when the receiver has gone quiet. A block counts
// as silent when its peak is below the threshold (−60 dBFS by default) or
// every sample in it holds the same value (a stuck or disconnected input);
// once silent blocks have lasted `hold` of audio time in a row, process()
// reports the alarm once; the first block with audio after an alarm reports
// the restoration with the length of the silent stretch.
//
// Audio time is counted from the samples seen, never from a clock, so input
// fed faster than real time (a file, standard input) behaves the same. Only
// time in which no audio arrived at all is wall-clock time, handed in by
// the input watchdog (add_gap).
//
// Threads: not thread-safe; one thread (the fan-out thread) calls process().

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace nimbuswatch::monitor {

class DeadAirMonitor {
  public:
    enum class Event { none, silent, restored };

    static constexpr double kDefaultThresholdDbfs = -60.0;
    static constexpr std::chrono::seconds kDefaultHold{300};

    explicit DeadAirMonitor(int sample_rate, double threshold_dbfs = kDefaultThresholdDbfs,
                            std::chrono::seconds hold = kDefaultHold);

    // One block of mono samples in −1.0..1.0.
    Event process(std::span<const float> block);

    // Time in which no audio arrived at all (the input stalled), counted as
    // silence of the current stretch; `alarmed`: the alarm was raised for
    // it meanwhile (so it is not raised again).
    void add_gap(std::chrono::milliseconds gap, bool alarmed);

    // Audio time of the current (or, right after `restored`, the ended)
    // silent stretch.
    std::chrono::milliseconds silent_for() const;
    // The current silent stretch only (0 after a block with audio).
    std::chrono::milliseconds current_silence() const;
    bool alarmed() const { return alarmed_; }

  private:
    bool silent(std::span<const float> block) const;

    std::int64_t sample_rate_;
    float threshold_;
    std::int64_t hold_samples_;
    std::int64_t silent_samples_ = 0;
    std::int64_t ended_stretch_samples_ = 0;
    bool alarmed_ = false;
    bool in_stretch_ = false;
};

// "5 min 1 s", "1 h 0 min 12 s", "42 s" (to the nearest second).
std::string format_silence_duration(std::chrono::milliseconds duration);

}  // namespace nimbuswatch::monitor
