#pragma once
// Bit clock recovery for the SAME receiver.
//
// Takes the mark/space energies at the demodulator's output rate and picks
// one pair per bit, at the instant the one-bit correlation window lines up
// with the bit. The bit clock is a second-order loop driven by a Gardner
// timing error on the level-normalised discriminator (mark - space); it
// follows bit-rate errors of several percent and leaks back to the nominal
// rate while no signal is present.

#include <array>
#include <cstddef>

#include "same/afsk_demodulator.h"

namespace nimbuswatch::same {

// One bit as the clock picked it: the correlator outputs at the strobe,
// when the strobe fell (in samples at the clock's input rate, counted from
// the start), and the outputs around it (the one at or before the strobe is
// around[kBefore]), for a later, finer look at the timing.
struct BitSample {
    static constexpr int kBefore = 2;
    static constexpr std::size_t kAround = 6;
    ToneEnergies on;
    double time = 0.0;
    std::array<ToneEnergies, kAround> around{};
};

class SymbolSync {
  public:
    explicit SymbolSync(double input_rate);

    // Feeds one energy pair; true when `bit` holds the pairs at a new bit.
    // The strobes fall a few samples before the newest pair, so that the
    // outputs after them are there.
    bool process(const ToneEnergies& energies, BitSample& bit);

    double samples_per_bit() const { return period_; }

  private:
    ToneEnergies at(double back) const;  // interpolated, `back` samples before now
    float normalised(const ToneEnergies& e) const;

    static constexpr std::size_t kHistory = 64;
    std::array<ToneEnergies, kHistory> history_{};
    std::size_t pos_ = 0;
    double nominal_ = 0.0;
    double period_ = 0.0;
    double until_strobe_ = 0.0;  // samples until the next strobe
    double level_ = 0.0;         // running mean of mark + space
    double level_coeff_ = 0.0;
    float previous_ = 0.0f;  // normalised discriminator at the last strobe
    double count_ = 0.0;     // pairs fed
};

}  // namespace nimbuswatch::same
