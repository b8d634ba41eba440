#pragma once
// RawRateWatch: notices when raw audio on standard input arrives at another
// rate than the monitor takes it at, such as rtl_fm -s 48000 read with
// -r 22050. Raw input carries no rate, so nothing would be decoded and
// nothing else would say so.
//
// A live sender delivers samples at its own pace. After 10 s of settling (the
// pipe's buffer drained), the arrival of each block over the next minute is
// fitted against the clock (least squares, so a sender that writes in large
// chunks measures true). When that rate lies within 1.5 % of a common audio
// rate that is more than 3 % away from the set rate, process() returns the
// warning, once; otherwise the next minute is measured. Input fed faster than
// real time (a recording piped in) arrives at no such rate and is not
// judged.
//
// Threads: not thread-safe; one thread (the fan-out thread) calls process().
// The clock must outlive the watch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"

namespace nimbuswatch::monitor {

class RawRateWatch {
  public:
    RawRateWatch(int sample_rate, const util::Clock& clock);

    // One block of `frames` samples has arrived. The warning, once.
    std::optional<std::string> process(std::size_t frames);

  private:
    void restart_window(util::TimePoint now);

    std::int64_t sample_rate_;
    const util::Clock& clock_;
    std::optional<util::TimePoint> first_;
    std::optional<util::TimePoint> window_start_;
    bool warned_ = false;
    // Running sums of the fit of samples received against seconds elapsed.
    double count_ = 0;
    double samples_ = 0;
    double sum_t_ = 0;
    double sum_n_ = 0;
    double sum_tt_ = 0;
    double sum_tn_ = 0;
};

}  // namespace nimbuswatch::monitor
