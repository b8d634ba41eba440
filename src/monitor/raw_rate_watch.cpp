#include "monitor/raw_rate_watch.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace nimbuswatch::monitor {

namespace {

constexpr std::chrono::seconds kSettle{10};
constexpr std::chrono::seconds kWindow{60};
constexpr double kMatch = 0.015;    // how close to a common rate the arrival must be
constexpr double kMismatch = 0.03;  // how far from the set rate that common rate must be
constexpr int kCommonRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000, 44100,
                                48000, 64000, 88200, 96000, 170000, 176400, 192000};

}  // namespace

RawRateWatch::RawRateWatch(int sample_rate, const util::Clock& clock)
    : sample_rate_(sample_rate), clock_(clock) {}

void RawRateWatch::restart_window(util::TimePoint now) {
    window_start_ = now;
    count_ = 1;  // the point (0 s, 0 samples)
    samples_ = 0;
    sum_t_ = sum_n_ = sum_tt_ = sum_tn_ = 0;
}

std::optional<std::string> RawRateWatch::process(std::size_t frames) {
    if (warned_) {
        return std::nullopt;
    }
    const util::TimePoint now = clock_.now();
    if (!first_) {
        first_ = now;
        return std::nullopt;
    }
    if (!window_start_) {
        if (now - *first_ >= kSettle) {
            restart_window(now);
        }
        return std::nullopt;
    }
    const double t = std::chrono::duration<double>(now - *window_start_).count();
    samples_ += static_cast<double>(frames);
    count_ += 1;
    sum_t_ += t;
    sum_n_ += samples_;
    sum_tt_ += t * t;
    sum_tn_ += t * samples_;
    if (now - *window_start_ < kWindow) {
        return std::nullopt;
    }
    const double spread = count_ * sum_tt_ - sum_t_ * sum_t_;
    const double rate = spread > 0 ? (count_ * sum_tn_ - sum_t_ * sum_n_) / spread : 0.0;
    restart_window(now);
    const double set = static_cast<double>(sample_rate_);
    for (const int common : kCommonRates) {
        if (std::fabs(rate - common) <= kMatch * common &&
            std::fabs(common - set) > kMismatch * set) {
            warned_ = true;
            return fmt::format(
                "Standard input delivers about {} samples per second, but the sample rate is {} "
                "Hz: alerts will not be decoded. Give the sender's rate with -r (for rtl_fm, "
                "its -s value)",
                common, sample_rate_);
        }
    }
    return std::nullopt;
}

}  // namespace nimbuswatch::monitor
