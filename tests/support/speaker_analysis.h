#pragma once
// Measurements of audio recorded from a sink: where the sound is, its
// frequency, its peak and the level of one frequency in it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>

namespace nimbuswatch::test {

struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last sample above the threshold
    std::size_t size() const { return end - begin; }
};

// From the first to the last sample whose magnitude exceeds `threshold`.
inline std::optional<Segment> active_segment(std::span<const float> s, float threshold = 1e-3f,
                                             std::size_t from = 0) {
    std::optional<Segment> seg;
    for (std::size_t i = from; i < s.size(); ++i) {
        if (std::fabs(s[i]) > threshold) {
            if (!seg) {
                seg = Segment{i, i + 1};
            }
            seg->end = i + 1;
        }
    }
    return seg;
}

// Frequency from the rising zero crossings.
inline double zero_crossing_frequency(std::span<const float> s, int rate) {
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0.0f && s[i] >= 0.0f) {
            if (crossings == 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0.0;
    }
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

inline double peak(std::span<const float> s) {
    double p = 0.0;
    for (const float v : s) {
        p = std::max(p, static_cast<double>(std::fabs(v)));
    }
    return p;
}

// Amplitude of the `freq` component (Goertzel over the whole span).
inline double tone_level(std::span<const float> s, double freq, int rate) {
    if (s.empty()) {
        return 0.0;
    }
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (const float v : s) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
}

}  // namespace nimbuswatch::test
