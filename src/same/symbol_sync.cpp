#include "same/symbol_sync.h"

#include <algorithm>
#include <cmath>

#include "same/same_encoder.h"

namespace nimbuswatch::same {

namespace {

// Loop gains per bit for a noise bandwidth of about 2% of the bit rate
// (damping 0.7), with the timing detector's slope of about 2 / period.
constexpr double kProportional = 0.08;
constexpr double kIntegral = 0.0025;
constexpr double kLeak = 0.002;
constexpr double kMaxRateError = 0.045;
// Outputs held back, so that those after each strobe (BitSample::around)
// are there.
constexpr double kDelay = BitSample::kAround - BitSample::kBefore - 1;

}  // namespace

SymbolSync::SymbolSync(double input_rate) {
    nominal_ = input_rate / kBaud;
    period_ = nominal_;
    until_strobe_ = nominal_;
    level_coeff_ = 1.0 / (8.0 * nominal_);
}

ToneEnergies SymbolSync::at(double back) const {
    // history_[pos_ - 1] is the newest sample (back = 0).
    back = std::clamp(back, 0.0, static_cast<double>(kHistory - 2));
    const auto whole = static_cast<std::size_t>(back);
    const auto frac = static_cast<float>(back - static_cast<double>(whole));
    const auto& a = history_[(pos_ + kHistory - 1 - whole) % kHistory];
    const auto& b = history_[(pos_ + kHistory - 2 - whole) % kHistory];
    return {a.mark + frac * (b.mark - a.mark), a.space + frac * (b.space - a.space),
            a.mark_sum + frac * (b.mark_sum - a.mark_sum),
            a.space_sum + frac * (b.space_sum - a.space_sum)};
}

float SymbolSync::normalised(const ToneEnergies& e) const {
    return static_cast<float>((e.mark - e.space) / (level_ + 1e-30));
}

bool SymbolSync::process(const ToneEnergies& energies, BitSample& bit) {
    history_[pos_] = energies;
    pos_ = (pos_ + 1) % kHistory;
    count_ += 1.0;
    level_ += level_coeff_ * (static_cast<double>(energies.mark) + energies.space - level_);
    until_strobe_ -= 1.0;
    if (until_strobe_ > 0.0) {
        return false;
    }
    // The strobe fell -until_strobe_ samples before the pair kDelay samples
    // before the newest.
    const double back = -until_strobe_ + kDelay;
    bit.on = at(back);
    bit.time = count_ - 1.0 - back;
    // How many outputs before the newest the one at or before the strobe lies.
    const auto before = static_cast<std::size_t>(count_ - 1.0 - std::floor(bit.time));
    for (std::size_t i = 0; i < BitSample::kAround; ++i) {
        const std::size_t from_newest = before + BitSample::kBefore - i;
        bit.around[i] = history_[(pos_ + kHistory - 1 - from_newest) % kHistory];
    }
    const ToneEnergies& symbol = bit.on;
    const float current = normalised(symbol);
    const float middle = normalised(at(back + period_ / 2.0));
    const double error = std::clamp(static_cast<double>(middle * (previous_ - current)), -2.0, 2.0);
    previous_ = current;

    period_ += kIntegral * period_ / 2.0 * error;
    period_ = nominal_ + (period_ - nominal_) * (1.0 - kLeak);
    period_ =
        std::clamp(period_, nominal_ * (1.0 - kMaxRateError), nominal_ * (1.0 + kMaxRateError));
    until_strobe_ += period_ + kProportional * period_ / 2.0 * error;
    return true;
}

}  // namespace nimbuswatch::same
