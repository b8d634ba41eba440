#include "same/smoothed_reference.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace nimbuswatch::same {

namespace {

using Complex = std::complex<double>;

// Bits apart whose phase difference measures the turn finely: neighbouring
// bits are biased by the way each bit's phase depends on its neighbours,
// which bits this far apart average out. The coarse turn from neighbours
// must be right to within half a turn over this many bits (150 Hz / lag).
constexpr std::size_t kFineLag = 16;

Complex unit(Complex z) {
    const double norm = std::abs(z);
    return norm > 0.0 ? z / norm : Complex{1.0, 0.0};
}

// The mean phase difference of pairs `lag` bits apart that are both of the
// tone.
Complex lagged(std::span<const Complex> values, std::span<const double> weight, std::size_t lag) {
    Complex sum{};
    for (std::size_t k = lag; k < values.size(); ++k) {
        sum += weight[k] * weight[k - lag] * values[k] * std::conj(values[k - lag]);
    }
    return sum;
}

// The turn per bit of one tone's phasor.
Complex turn_per_bit(std::span<const Complex> values, std::span<const double> weight) {
    const Complex coarse = unit(lagged(values, weight, 1));
    if (values.size() < 4 * kFineLag) {
        return coarse;
    }
    const Complex rest = unit(lagged(values, weight, kFineLag) *
                              std::conj(std::pow(coarse, static_cast<double>(kFineLag))));
    return coarse * std::polar(1.0, std::arg(rest) / static_cast<double>(kFineLag));
}

// For each bit, the weighted mean of the other values within half_window
// bits, turned to that bit.
std::vector<Complex> references(std::span<const Complex> values, std::span<const double> weight,
                                std::size_t half_window) {
    const std::size_t n = values.size();
    const Complex turn = turn_per_bit(values, weight);
    // Values with the turn taken out, summed from the start.
    std::vector<Complex> sums(n + 1);
    std::vector<double> weights(n + 1);
    std::vector<Complex> turned(n);  // turn^k
    Complex rotation{1.0, 0.0};
    for (std::size_t k = 0; k < n; ++k) {
        turned[k] = rotation;
        sums[k + 1] = sums[k] + weight[k] * values[k] * std::conj(rotation);
        weights[k + 1] = weights[k] + weight[k];
        rotation *= turn;
        rotation /= std::abs(rotation);
    }
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t lo = k > half_window ? k - half_window : 0;
        const std::size_t hi = std::min(n, k + half_window + 1);
        const Complex own = weight[k] * values[k] * std::conj(turned[k]);
        const double w = weights[hi] - weights[lo] - weight[k];
        out[k] = w > 1e-9 ? (sums[hi] - sums[lo] - own) / w * turned[k] : Complex{};
    }
    return out;
}

}  // namespace

SmoothedSoft smoothed_soft(std::span<const ToneEnergies> bits,
                           std::span<const double> mark_probability, std::span<const double> level,
                           std::size_t half_window) {
    const std::size_t n = std::min(bits.size(), mark_probability.size());
    std::vector<Complex> mark(n);
    std::vector<Complex> space(n);
    std::vector<double> space_probability(n);
    for (std::size_t k = 0; k < n; ++k) {
        mark[k] = Complex(bits[k].mark_sum);
        space[k] = Complex(bits[k].space_sum);
        space_probability[k] = 1.0 - mark_probability[k];
    }
    auto mark_ref = references(mark, mark_probability.first(n), half_window);
    auto space_ref = references(space, space_probability, half_window);
    SmoothedSoft out;
    out.soft.resize(n);
    out.residual.resize(n);
    double noise = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!level.empty() && k < level.size()) {
            // The references' direction, at the bit's own level.
            const double m = std::abs(mark_ref[k]);
            const double s = std::abs(space_ref[k]);
            const double a = std::sqrt(std::max(0.0, level[k]));
            mark_ref[k] = m > 0.0 ? mark_ref[k] * (a / m) : Complex{};
            space_ref[k] = s > 0.0 ? space_ref[k] * (a / s) : Complex{};
        }
        out.soft[k] = std::real(mark[k] * std::conj(mark_ref[k])) -
                      std::real(space[k] * std::conj(space_ref[k]));
        const double p = mark_probability[k];
        out.residual[k] =
            0.5 * (p * (std::norm(mark[k] - mark_ref[k]) + std::norm(space[k])) +
                   (1.0 - p) * (std::norm(space[k] - space_ref[k]) + std::norm(mark[k])));
        noise += out.residual[k];
    }
    out.noise = n > 0 ? noise / static_cast<double>(n) : 0.0;
    out.mark_reference = std::move(mark_ref);
    out.space_reference = std::move(space_ref);
    return out;
}

}  // namespace nimbuswatch::same
