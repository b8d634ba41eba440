#pragma once
// Carrier phase tracking within one SAME burst.
//
// Every bit of a SAME burst is a whole number of cycles of its tone (4 of
// mark, 3 of space), so each correlator keeps one phase for the whole burst,
// turning only with a carrier frequency error. The tracker learns the mark
// and space phasors and their turn per bit from the preamble, follows them
// decision by decision, and gives each bit the coherent soft value
// Re(M conj(a_mark)) - Re(S conj(a_space)); twice that over N0 is the bit's
// log-likelihood ratio. quality() tells how well the phase holds (near 1
// when coherent detection applies; low, e.g. with a large bit-rate error
// that the tones do not share, when the non-coherent ratio must be used).

#include <complex>
#include <span>

#include "same/afsk_demodulator.h"

namespace nimbuswatch::same {

class CoherentTracker {
  public:
    // symbols: the bits of the preamble (and sync) in time order.
    void start(std::span<const ToneEnergies> symbols);
    // The soft value of the next bit.
    float next(const ToneEnergies& bit);
    double quality() const { return quality_; }
    // The same with each bit counted by its amplitude: the bits of a fade,
    // where noise hides the phase, do not make a held phase look lost.
    double weighted_quality() const { return weight_ > 0.0 ? weighted_ / weight_ : 0.0; }
    // Noise energy per correlator that the tracked phasors leave
    // unexplained over the bits so far (decision-directed; 0 before any).
    double noise() const { return noise_count_ > 0.0 ? noise_sum_ / noise_count_ : 0.0; }
    // Mean energy of the two references at the last bit: the bit energy
    // that the last soft value assumed.
    double reference_energy() const { return reference_energy_; }

  private:
    void update(std::complex<double>& reference, std::complex<double> value);

    std::complex<double> mark_{};
    std::complex<double> space_{};
    std::complex<double> turn_{1.0, 0.0};
    double quality_ = 0.0;
    double reference_energy_ = 0.0;
    double weighted_ = 0.0;
    double weight_ = 0.0;
    double noise_sum_ = 0.0;
    double noise_count_ = 0.0;
};

}  // namespace nimbuswatch::same
