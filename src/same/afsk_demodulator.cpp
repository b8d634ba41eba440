#include "same/afsk_demodulator.h"

#include <cmath>
#include <numbers>

#include "same/same_encoder.h"

namespace nimbuswatch::same {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kCentreHz = (kMarkHz + kSpaceHz) / 2.0;
constexpr double kDeviationHz = (kMarkHz - kSpaceHz) / 2.0;
constexpr std::size_t kRestartInterval = 1U << 14;

// The decimation whose output rate (about 3..6 kHz) holds a number of
// samples per bit closest to a whole number, so the one-bit window fits.
int pick_decimation(int sample_rate) {
    int best = 1;
    double best_error = 1e9;
    for (int d = 1; static_cast<double>(sample_rate) / d >= 3000.0; ++d) {
        const double rate = static_cast<double>(sample_rate) / d;
        if (rate > 8100.0) {
            continue;
        }
        const double per_bit = rate / kBaud;
        const double error = std::abs(per_bit - std::round(per_bit)) / per_bit;
        if (error < best_error - 1e-9 || (error < best_error + 0.004 && d > best)) {
            best = d;
            best_error = std::min(best_error, error);
        }
    }
    return best;
}

}  // namespace

AfskDemodulator::AfskDemodulator(int sample_rate) {
    decimation_ = pick_decimation(sample_rate);
    output_rate_ = static_cast<double>(sample_rate) / decimation_;
    window_ = static_cast<int>(std::lround(output_rate_ / kBaud));
    dc_coeff_ = static_cast<float>(1.0 - kTwoPi * 20.0 / sample_rate);
    mixer_step_ = std::polar(1.0f, static_cast<float>(-kTwoPi * kCentreHz / sample_rate));
    mark_step_ = std::polar(1.0, -kTwoPi * kDeviationHz / output_rate_);
    mark_hist_.assign(static_cast<std::size_t>(window_), {});
    space_hist_.assign(static_cast<std::size_t>(window_), {});
}

void AfskDemodulator::restart_sums() {
    mark_sum_ = {};
    space_sum_ = {};
    for (std::size_t i = 0; i < mark_hist_.size(); ++i) {
        mark_sum_ += std::complex<double>(mark_hist_[i]);
        space_sum_ += std::complex<double>(space_hist_[i]);
    }
    since_restart_ = 0;
}

bool AfskDemodulator::process(float sample, ToneEnergies& output) {
    const float blocked = sample - dc_prev_in_ + dc_coeff_ * dc_prev_out_;
    dc_prev_in_ = sample;
    dc_prev_out_ = blocked;

    dump_ += blocked * mixer_;
    mixer_ *= mixer_step_;
    if (++dump_count_ < decimation_) {
        return false;
    }
    dump_count_ = 0;
    const std::complex<float> base = dump_;
    dump_ = {};
    // Keeps the mixer on the unit circle (one Newton step is enough).
    mixer_ *= 1.5f - 0.5f * std::norm(mixer_);

    // mark_rot_ = exp(-j w n): the mark product is base * rot, the space
    // product base * conj(rot).
    const auto rot = std::complex<float>(mark_rot_);
    mark_rot_ *= mark_step_;
    mark_rot_ *= 1.5 - 0.5 * std::norm(mark_rot_);
    const std::complex<float> m = base * rot;
    const std::complex<float> s = base * std::conj(rot);
    mark_sum_ += std::complex<double>(m) - std::complex<double>(mark_hist_[hist_pos_]);
    space_sum_ += std::complex<double>(s) - std::complex<double>(space_hist_[hist_pos_]);
    mark_hist_[hist_pos_] = m;
    space_hist_[hist_pos_] = s;
    if (++hist_pos_ == mark_hist_.size()) {
        hist_pos_ = 0;
    }
    if (++since_restart_ >= kRestartInterval) {
        restart_sums();
    }
    output.mark_sum = std::complex<float>(mark_sum_);
    output.space_sum = std::complex<float>(space_sum_);
    output.mark = std::norm(output.mark_sum);
    output.space = std::norm(output.space_sum);
    return true;
}

}  // namespace nimbuswatch::same
