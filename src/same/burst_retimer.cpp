#include "same/burst_retimer.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace nimbuswatch::same {

namespace {

constexpr int kNewtonSteps = 4;
constexpr std::size_t kMinBits = 64;
// How far from its strobe a bit may be taken, in outputs: as far as the
// outputs held around it reach.
constexpr double kReach = BitSample::kBefore;

// Bit k's correlator outputs `offset` outputs after its strobe, between the
// outputs held around it.
ToneEnergies at(const HeaderBurst& burst, std::size_t k, double offset) {
    const double t = burst.time[k] + offset;
    const double first = std::floor(burst.time[k]) - BitSample::kBefore;
    const double pos = std::clamp(t - first, 0.0, static_cast<double>(BitSample::kAround - 1));
    const auto i = std::min(static_cast<std::size_t>(pos), BitSample::kAround - 2);
    const auto f = static_cast<float>(pos - static_cast<double>(i));
    const auto& a = burst.around[k][i];
    const auto& b = burst.around[k][i + 1];
    ToneEnergies e;
    e.mark_sum = a.mark_sum + f * (b.mark_sum - a.mark_sum);
    e.space_sum = a.space_sum + f * (b.space_sum - a.space_sum);
    e.mark = std::norm(e.mark_sum);
    e.space = std::norm(e.space_sum);
    return e;
}

}  // namespace

std::vector<ToneEnergies> retimed_bits(const HeaderBurst& burst,
                                       std::span<const double> mark_probability,
                                       std::span<const std::complex<double>> mark_reference,
                                       std::span<const std::complex<double>> space_reference) {
    const std::size_t n =
        std::min({burst.bits.size(), burst.around.size(), burst.time.size(),
                  mark_probability.size(), mark_reference.size(), space_reference.size()});
    std::vector<ToneEnergies> out(burst.bits.begin(),
                                  burst.bits.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < kMinBits) {
        return out;
    }
    // Each bit's coherent soft value on the side of the tone sent, as a
    // function of its offset from the strobe.
    auto metric = [&](std::size_t k, double offset) {
        const double d = 2.0 * mark_probability[k] - 1.0;
        const ToneEnergies e = at(burst, k, offset);
        return d * (std::real(std::complex<double>(e.mark_sum) * std::conj(mark_reference[k])) -
                    std::real(std::complex<double>(e.space_sum) * std::conj(space_reference[k])));
    };
    // The strobes' own straight line (least squares), and how far each
    // strobe lies off it.
    const double centre = 0.5 * static_cast<double>(n - 1);
    double st = 0.0;
    double sxt = 0.0;
    double sxx = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k) - centre;
        st += burst.time[k];
        sxt += x * burst.time[k];
        sxx += x * x;
    }
    const double mean_time = st / static_cast<double>(n);
    const double rate = sxt / sxx;
    std::vector<double> off_line(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double x = static_cast<double>(k) - centre;
        off_line[k] = burst.time[k] - (mean_time + rate * x);
    }
    // The clock as that line moved by u and turned by v: bit k is taken at
    // u + v x - off_line[k] from its strobe (within reach). Newton steps on
    // the sum of the parabolas.
    double u = 0.0;
    double v = 0.0;
    auto offset = [&](std::size_t k) {
        const double x = static_cast<double>(k) - centre;
        return std::clamp(u + v * x - off_line[k], -kReach, kReach);
    };
    auto total = [&]() {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            sum += metric(k, offset(k));
        }
        return sum;
    };
    const double before = total();
    for (int step = 0; step < kNewtonSteps; ++step) {
        // The sum's slope and curvature in u and v, from a parabola through
        // each bit's value an output on either side of where it is taken.
        double g0 = 0.0;
        double g1 = 0.0;
        double h00 = 0.0;
        double h01 = 0.0;
        double h11 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double x = static_cast<double>(k) - centre;
            const double t = offset(k);
            const double m0 = metric(k, t);
            const double me = metric(k, t - 1.0);
            const double ml = metric(k, t + 1.0);
            const double g = 0.5 * (ml - me);
            const double h = ml - 2.0 * m0 + me;
            g0 += g;
            g1 += g * x;
            h00 += h;
            h01 += h * x;
            h11 += h * x * x;
        }
        // A maximum only where the sum curves down.
        const double det = h00 * h11 - h01 * h01;
        if (!(h00 < 0.0) || !(det > 0.0)) {
            break;
        }
        u -= (h11 * g0 - h01 * g1) / det;
        v -= (h00 * g1 - h01 * g0) / det;
        u = std::clamp(u, -kReach, kReach);
        v = std::clamp(v, -kReach / centre, kReach / centre);
    }
    if (!(total() > before)) {
        return out;
    }
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = at(burst, k, offset(k));
    }
    return out;
}

}  // namespace nimbuswatch::same
