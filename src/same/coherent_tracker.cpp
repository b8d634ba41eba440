#include "same/coherent_tracker.h"

#include <cmath>
#include <vector>

namespace nimbuswatch::same {

namespace {

constexpr double kPhaseGain = 1.0 / 16.0;  // reference update per bit
constexpr double kTurnGain = 0.02;         // frequency correction per bit
constexpr double kQualityGain = 1.0 / 32.0;

std::complex<double> on_value(const ToneEnergies& e) {
    return std::complex<double>(e.mark > e.space ? e.mark_sum : e.space_sum);
}

double cosine(std::complex<double> a, std::complex<double> b) {
    const double norm = std::abs(a) * std::abs(b);
    return norm > 0.0 ? std::real(a * std::conj(b)) / norm : 0.0;
}

}  // namespace

void CoherentTracker::start(std::span<const ToneEnergies> symbols) {
    mark_ = {};
    space_ = {};
    turn_ = {1.0, 0.0};
    quality_ = 0.0;
    weighted_ = 0.0;
    weight_ = 0.0;
    noise_sum_ = 0.0;
    noise_count_ = 0.0;
    if (symbols.size() < 8) {
        return;
    }
    // The turn per bit from pairs of equal bits two apart (the preamble has
    // many), halved: unambiguous below a quarter turn per bit (130 Hz).
    std::complex<double> two{};
    for (std::size_t k = 2; k < symbols.size(); ++k) {
        const bool a = symbols[k].mark > symbols[k].space;
        const bool b = symbols[k - 2].mark > symbols[k - 2].space;
        if (a == b) {
            two += on_value(symbols[k]) * std::conj(on_value(symbols[k - 2]));
        }
    }
    turn_ = std::polar(1.0, std::arg(two) / 2.0);
    // Phasors with the turn taken out, then brought to the last bit.
    std::complex<double> back{1.0, 0.0};
    const std::complex<double> unturn = std::conj(turn_);
    std::vector<std::complex<double>> straight(symbols.size());
    int marks = 0;
    int spaces = 0;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        straight[k] = on_value(symbols[k]) * back;
        if (symbols[k].mark > symbols[k].space) {
            mark_ += straight[k];
            ++marks;
        } else {
            space_ += straight[k];
            ++spaces;
        }
        back *= unturn;
    }
    if (marks == 0 || spaces == 0) {
        return;
    }
    mark_ /= marks;
    space_ /= spaces;
    double q = 0.0;
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        q += cosine(straight[k], symbols[k].mark > symbols[k].space ? mark_ : space_);
    }
    quality_ = q / static_cast<double>(symbols.size());
    weight_ = 0.5 * (std::abs(mark_) + std::abs(space_));
    weighted_ = quality_ * weight_;
    const auto to_last = std::pow(turn_, static_cast<double>(symbols.size() - 1));
    mark_ *= to_last;
    space_ *= to_last;
}

void CoherentTracker::update(std::complex<double>& reference, std::complex<double> value) {
    const double c = cosine(value, reference);
    quality_ += kQualityGain * (c - quality_);
    weighted_ += kQualityGain * (std::abs(value) * c - weighted_);
    weight_ += kQualityGain * (std::abs(value) - weight_);
    const double error = std::arg(value * std::conj(reference));
    turn_ *= std::polar(1.0, kTurnGain * error);
    reference += kPhaseGain * (value - reference);
}

float CoherentTracker::next(const ToneEnergies& bit) {
    mark_ *= turn_;
    space_ *= turn_;
    const std::complex<double> m(bit.mark_sum);
    const std::complex<double> s(bit.space_sum);
    const double soft = std::real(m * std::conj(mark_)) - std::real(s * std::conj(space_));
    reference_energy_ = 0.5 * (std::norm(mark_) + std::norm(space_));
    noise_sum_ += 0.5 * (soft > 0.0 ? std::norm(m - mark_) + std::norm(s)
                                    : std::norm(s - space_) + std::norm(m));
    noise_count_ += 1.0;
    if (soft > 0.0) {
        update(mark_, m);
    } else {
        update(space_, s);
    }
    return static_cast<float>(soft);
}

}  // namespace nimbuswatch::same
