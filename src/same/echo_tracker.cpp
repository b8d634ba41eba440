#include "same/echo_tracker.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace nimbuswatch::same {

namespace {

constexpr double kGainStep = 1.0 / 10.0;  // gain (level and phase) update per bit
constexpr double kTurnGain = 0.02;        // frequency correction per bit
constexpr double kQualityGain = 1.0 / 32.0;
constexpr std::size_t kUnknowns = EchoTracker::kUnknowns;
constexpr double kRidge = 1.0;
// The echo taps are used when they leave less than this share of the noise.
// On a clean channel the two fits' noise agrees within some 7 % (each has
// some 200 degrees of freedom), so chance does not reach this; an echo that
// falls mostly within its own bit (about 1 ms) leaves 0.75..0.85, mostly
// below this (a fade that looks like an echo is kept off by the assembler).
constexpr double kEchoGain = 0.85;
// The known bits' residual comes from some 75 bits; it counts this much
// more, so that a burst whose estimate came out low is not believed too much.
constexpr double kTrainingMargin = 1.3;
// The shape is solved again from the known and the settled bits this often.
constexpr std::size_t kRelearnBits = 8;

double cosine(std::complex<double> a, std::complex<double> b) {
    const double norm = std::abs(a) * std::abs(b);
    return norm > 0.0 ? std::real(a * std::conj(b)) / norm : 0.0;
}

std::complex<double> on_value(const ToneEnergies& e, bool bit) {
    return std::complex<double>(bit ? e.mark_sum : e.space_sum);
}

// Solves a x = b (two right-hand sides) by elimination with partial
// pivoting; a is overwritten.
void solve(EchoTracker::Normal& a, EchoTracker::Sums& b) {
    for (std::size_t col = 0; col < kUnknowns; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < kUnknowns; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        const double diag = a[col][col];
        if (std::abs(diag) < 1e-12) {
            continue;
        }
        for (std::size_t r = 0; r < kUnknowns; ++r) {
            if (r == col) {
                continue;
            }
            const double f = a[r][col] / diag;
            if (f == 0.0) {
                continue;
            }
            for (std::size_t k = col; k < kUnknowns; ++k) {
                a[r][k] -= f * a[col][k];
            }
            b[r][0] -= f * b[col][0];
            b[r][1] -= f * b[col][1];
        }
    }
    for (std::size_t r = 0; r < kUnknowns; ++r) {
        const double diag = a[r][r];
        b[r][0] = std::abs(diag) < 1e-12 ? 0.0 : b[r][0] / diag;
        b[r][1] = std::abs(diag) < 1e-12 ? 0.0 : b[r][1] / diag;
    }
}

}  // namespace

void EchoTracker::start(std::span<const ToneEnergies> symbols, std::span<const bool> bits) {
    *this = EchoTracker{};
    const std::size_t n = symbols.size();
    if (n < kUnknowns + 8) {
        return;
    }
    std::vector<bool> sent(n);
    for (std::size_t k = 0; k < n; ++k) {
        sent[k] = bits.size() == n ? bits[k] : symbols[k].mark > symbols[k].space;
    }
    // The turn per bit from pairs of equal bits two apart (the preamble has
    // many), halved: unambiguous below a quarter turn per bit (130 Hz).
    std::complex<double> two{};
    for (std::size_t k = 2; k < n; ++k) {
        if (sent[k] == sent[k - 2]) {
            two += on_value(symbols[k], sent[k]) * std::conj(on_value(symbols[k - 2], sent[k]));
        }
    }
    const double coarse = std::arg(two) / 2.0;
    // Through echoes the pairs two apart differ in the bits before them, and
    // the coarse turn comes out biased; pairs eight apart with the same bits
    // before them (the preamble repeats every eight) are not, and within
    // the coarse value's reach they refine it.
    std::complex<double> eight{};
    for (std::size_t k = kTaps + 8; k < n; ++k) {
        bool alike = true;
        for (std::size_t j = 0; j < kTaps && alike; ++j) {
            alike = sent[k - j] == sent[k - 8 - j];
        }
        if (alike) {
            eight += on_value(symbols[k], sent[k]) * std::conj(on_value(symbols[k - 8], sent[k]));
        }
    }
    double angle = coarse;
    if (std::abs(eight) > 0.0) {
        const double offset =
            std::remainder(std::arg(eight) - 8.0 * coarse, 2.0 * std::numbers::pi);
        angle = coarse + offset / 8.0;
    }
    turn_ = std::polar(1.0, angle);

    // Least squares for the shape on the turned-back pairs, regressors
    // [1, b_k, b_{k-1}, ...].
    std::vector<Pair> straight(n);
    std::complex<double> back{1.0, 0.0};
    const std::complex<double> unturn = std::conj(turn_);
    for (std::size_t k = 0; k < n; ++k) {
        straight[k] = {std::complex<double>(symbols[k].mark_sum) * back,
                       std::complex<double>(symbols[k].space_sum) * back};
        back *= unturn;
    }
    const std::size_t first = kTaps - 1;
    const double equations = static_cast<double>(n - first);
    // Fits the shape with `taps` taps; returns the noise energy per
    // correlator left over (corrected for the fitted values) and the quality.
    auto fit = [&](std::size_t taps, double& quality) {
        const std::size_t unknowns = taps + 1;
        Normal a{};
        Sums b{};
        for (std::size_t i = unknowns; i < kUnknowns; ++i) {
            a[i][i] = 1.0;  // unused taps stay 0
        }
        auto regressors = [&](std::size_t k) {
            std::array<double, kUnknowns> r{};
            r[0] = 1.0;
            for (std::size_t j = 0; j < taps; ++j) {
                r[j + 1] = sent[k - j] ? 1.0 : 0.0;
            }
            return r;
        };
        for (std::size_t k = first; k < n; ++k) {
            const auto r = regressors(k);
            for (std::size_t i = 0; i < unknowns; ++i) {
                for (std::size_t j = 0; j < unknowns; ++j) {
                    a[i][j] += r[i] * r[j];
                }
                b[i][0] += r[i] * straight[k][0];
                b[i][1] += r[i] * straight[k][1];
            }
        }
        // The preamble repeats every eight bits, which leaves some shapes
        // alike on it: the ridge on the echo taps settles them towards none.
        for (std::size_t i = 2; i < unknowns; ++i) {
            a[i][i] += kRidge;
        }
        normal_ = a;
        sums_ = b;
        solve(a, b);
        c_ = {b[0][0], b[0][1]};
        d_ = {};
        for (std::size_t j = 0; j < taps; ++j) {
            d_[j] = {b[j + 1][0], b[j + 1][1]};
        }
        double residual = 0.0;
        double q = 0.0;
        for (std::size_t k = first; k < n; ++k) {
            const auto r = regressors(k);
            Pair p = c_;
            for (std::size_t j = 0; j < taps; ++j) {
                p[0] += r[j + 1] * d_[j][0];
                p[1] += r[j + 1] * d_[j][1];
            }
            residual += std::norm(straight[k][0] - p[0]) + std::norm(straight[k][1] - p[1]);
            const std::size_t on = sent[k] ? 0 : 1;
            q += cosine(straight[k][on], p[on]);
        }
        quality = q / equations;
        return 0.5 * residual / std::max(1.0, equations - static_cast<double>(unknowns));
    };
    // The echo taps only where they explain clearly more than they cost.
    double quality_echo = 0.0;
    const double noise_echo = fit(kTaps, quality_echo);
    double quality_plain = 0.0;
    const double noise_plain = fit(1, quality_plain);
    taps_ = 1;
    training_noise_ = noise_plain;
    quality_ = quality_plain;
    if (noise_echo < kEchoGain * noise_plain) {
        fit(kTaps, quality_echo);
        taps_ = kTaps;
        training_noise_ = noise_echo;
        quality_ = quality_echo;
    }
    gain_ = std::pow(turn_, static_cast<double>(n - 1));
    for (std::size_t j = 0; j < kTaps; ++j) {
        past_[j] = sent[n - 1 - j];
    }
    settled_ = past_;
}

double EchoTracker::noise() const {
    // Decisions make the data's residual small when they are wrong, so it
    // never counts for less than the known bits' residual.
    return std::max(kTrainingMargin * training_noise_, data_noise());
}

double EchoTracker::data_noise() const {
    return noise_count_ > 0.0 ? noise_sum_ / noise_count_ : 0.0;
}

EchoTracker::Pair EchoTracker::shape(const bool* bits) const {
    Pair p = c_;
    for (std::size_t j = 0; j < taps_; ++j) {
        if (bits[j]) {
            p[0] += d_[j][0];
            p[1] += d_[j][1];
        }
    }
    return p;
}

void EchoTracker::look_ahead(const Pair& z) {
    if (window_size_ == kWindow) {
        // The oldest pair's bit is settled as the best sequence had it.
        for (std::size_t j = kTaps - 1; j > 0; --j) {
            settled_[j] = settled_[j - 1];
        }
        settled_[0] = oldest_best_;
        --window_size_;
        if (taps_ > 1) {
            learn(window_[kWindow - 1], window_gain_[kWindow - 1]);
        }
    }
    for (std::size_t i = kWindow - 1; i > 0; --i) {
        window_[i] = window_[i - 1];
        window_gain_[i] = window_gain_[i - 1];
    }
    window_[0] = z;
    window_gain_[0] = gain_;
    ++window_size_;
    const std::size_t w = window_size_;
    // Every sequence of the window's bits against the pairs they predict;
    // each bit's soft value is the best distance with it space less the
    // best with it mark.
    std::array<double, kWindow> best0{};
    std::array<double, kWindow> best1{};
    best0.fill(1e300);
    best1.fill(1e300);
    double best = 1e300;
    std::array<bool, kWindow + kTaps> bits{};
    for (std::size_t j = 0; j < kTaps; ++j) {
        bits[w + j] = settled_[j];
    }
    for (unsigned combo = 0; combo < (1U << w); ++combo) {
        for (std::size_t i = 0; i < w; ++i) {
            bits[i] = (combo >> i) & 1U;
        }
        double distance = 0.0;
        for (std::size_t i = 0; i < w; ++i) {
            const Pair p = shape(&bits[i]);
            const auto g = window_gain_[i];
            distance += std::norm(window_[i][0] - g * p[0]) + std::norm(window_[i][1] - g * p[1]);
        }
        for (std::size_t i = 0; i < w; ++i) {
            auto& slot = bits[i] ? best1[i] : best0[i];
            slot = std::min(slot, distance);
        }
        if (distance < best) {
            best = distance;
            oldest_best_ = bits[w - 1];
        }
    }
    for (std::size_t i = 0; i < w; ++i) {
        soft_[i] = static_cast<float>(best0[i] - best1[i]);
    }
}

void EchoTracker::learn(const Pair& z, std::complex<double> gain) {
    // The settled bit and those before it, against the pair with the gain
    // it was predicted with taken out.
    if (std::norm(gain) <= 0.0) {
        return;
    }
    const std::array<std::complex<double>, 2> y = {z[0] / gain, z[1] / gain};
    std::array<double, kUnknowns> r{};
    r[0] = 1.0;
    for (std::size_t j = 0; j < taps_; ++j) {
        r[j + 1] = settled_[j] ? 1.0 : 0.0;
    }
    for (std::size_t i = 0; i <= taps_; ++i) {
        for (std::size_t j = 0; j <= taps_; ++j) {
            normal_[i][j] += r[i] * r[j];
        }
        sums_[i][0] += r[i] * y[0];
        sums_[i][1] += r[i] * y[1];
    }
    if (++learnt_ % kRelearnBits != 0) {
        return;
    }
    auto a = normal_;
    auto b = sums_;
    solve(a, b);
    c_ = {b[0][0], b[0][1]};
    for (std::size_t j = 0; j < taps_; ++j) {
        d_[j] = {b[j + 1][0], b[j + 1][1]};
    }
}

EchoTracker::Pair EchoTracker::predict(bool bit) const {
    Pair p = c_;
    if (bit) {
        p[0] += d_[0][0];
        p[1] += d_[0][1];
    }
    for (std::size_t j = 1; j < kTaps; ++j) {
        if (past_[j - 1]) {
            p[0] += d_[j][0];
            p[1] += d_[j][1];
        }
    }
    return p;
}

void EchoTracker::push(bool bit) {
    for (std::size_t j = kTaps - 1; j > 0; --j) {
        past_[j] = past_[j - 1];
    }
    past_[0] = bit;
}

float EchoTracker::next(const ToneEnergies& bit) {
    gain_ *= turn_;
    const Pair z = {std::complex<double>(bit.mark_sum), std::complex<double>(bit.space_sum)};
    const Pair p0 = predict(false);
    const Pair p1 = predict(true);
    const double d0 = std::norm(z[0] - gain_ * p0[0]) + std::norm(z[1] - gain_ * p0[1]);
    const double d1 = std::norm(z[0] - gain_ * p1[0]) + std::norm(z[1] - gain_ * p1[1]);
    const double soft = d0 - d1;
    const bool decided = soft > 0.0;
    look_ahead(z);
    const Pair& p = decided ? p1 : p0;
    residual_ = 0.5 * (decided ? d1 : d0);
    noise_sum_ += residual_;
    noise_count_ += 1.0;
    const std::size_t on = decided ? 0 : 1;
    quality_ += kQualityGain * (cosine(z[on], gain_ * p[on]) - quality_);
    const double power = std::norm(p[0]) + std::norm(p[1]);
    if (power > 0.0) {
        const auto seen = (std::conj(p[0]) * z[0] + std::conj(p[1]) * z[1]) / power;
        const double error = std::arg(seen * std::conj(gain_));
        turn_ *= std::polar(1.0, kTurnGain * error);
        gain_ += kGainStep * (seen - gain_);
    }
    push(decided);
    return static_cast<float>(soft);
}

}  // namespace nimbuswatch::same
