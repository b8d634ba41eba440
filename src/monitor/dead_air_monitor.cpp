#include "monitor/dead_air_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace nimbuswatch::monitor {

DeadAirMonitor::DeadAirMonitor(int sample_rate, double threshold_dbfs, std::chrono::seconds hold)
    : sample_rate_(std::max(sample_rate, 1)),
      threshold_(static_cast<float>(std::pow(10.0, threshold_dbfs / 20.0))),
      hold_samples_(static_cast<std::int64_t>(hold.count()) * sample_rate_) {}

bool DeadAirMonitor::silent(std::span<const float> block) const {
    // One pass, no branches on the hot path beyond min/max: a NaN or an
    // infinity never counts as audio.
    float lo = block.front();
    float hi = block.front();
    for (const float s : block) {
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        return true;
    }
    return lo == hi || (hi < threshold_ && -lo < threshold_);
}

DeadAirMonitor::Event DeadAirMonitor::process(std::span<const float> block) {
    if (block.empty()) {
        return Event::none;
    }
    if (silent(block)) {
        in_stretch_ = true;
        silent_samples_ += static_cast<std::int64_t>(block.size());
        if (!alarmed_ && silent_samples_ >= hold_samples_) {
            alarmed_ = true;
            return Event::silent;
        }
        return Event::none;
    }
    const bool was_alarmed = alarmed_;
    ended_stretch_samples_ = silent_samples_;
    silent_samples_ = 0;
    alarmed_ = false;
    in_stretch_ = false;
    return was_alarmed ? Event::restored : Event::none;
}

void DeadAirMonitor::add_gap(std::chrono::milliseconds gap, bool alarmed) {
    in_stretch_ = true;
    silent_samples_ += std::max<std::int64_t>(gap.count(), 0) * sample_rate_ / 1000;
    alarmed_ = alarmed_ || alarmed;
}

std::chrono::milliseconds DeadAirMonitor::current_silence() const {
    return std::chrono::milliseconds(in_stretch_ ? silent_samples_ * 1000 / sample_rate_ : 0);
}

std::chrono::milliseconds DeadAirMonitor::silent_for() const {
    const std::int64_t samples = in_stretch_ ? silent_samples_ : ended_stretch_samples_;
    return std::chrono::milliseconds(samples * 1000 / sample_rate_);
}

std::string format_silence_duration(std::chrono::milliseconds duration) {
    const auto total = std::chrono::round<std::chrono::seconds>(duration).count();
    const auto hours = total / 3600;
    const auto minutes = (total / 60) % 60;
    const auto seconds = total % 60;
    if (hours > 0) {
        return fmt::format("{} h {} min {} s", hours, minutes, seconds);
    }
    if (minutes > 0) {
        return fmt::format("{} min {} s", minutes, seconds);
    }
    return fmt::format("{} s", seconds);
}

}  // namespace nimbuswatch::monitor
