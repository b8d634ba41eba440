#pragma once
// A second, coherent look at the bits of one SAME burst, once the bursts
// of a transmission together say what was sent.
//
// CoherentTracker follows the carrier phase as the burst comes in, from its
// own decisions and from the bits before each one only. Here the mark and
// space references of each bit are taken from the bits on both sides of it
// (the bit itself left out), weighted by how likely each of them is mark or
// space, where those likelihoods come from all the bursts combined (which
// decide the bits far better than one burst alone). The references turn
// with the carrier (their turn per bit is measured over the burst, for mark
// and space apart, since a bit-rate error turns them differently) and,
// under fading, take the level of each bit. Plain arithmetic, no state.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "same/afsk_demodulator.h"

namespace nimbuswatch::same {

struct SmoothedSoft {
    // Per bit, Re(M conj(a_mark)) - Re(S conj(a_space)): twice that over
    // the noise energy per correlator is the bit's log-likelihood ratio.
    std::vector<double> soft;
    // Noise energy per correlator that the references leave unexplained
    // (noise, and a phase or level they do not follow).
    double noise = 0.0;
    // The same per bit (its mean is `noise`).
    std::vector<double> residual;
    // Per bit, the references.
    std::vector<std::complex<double>> mark_reference;
    std::vector<std::complex<double>> space_reference;
};

// bits: the burst's bits; mark_probability: for each (as many as bits or
// fewer), how likely it is mark; level: empty on a steady channel, else the
// bit energy around each bit, which the references then take. half_window:
// bits on each side that a reference is taken from.
SmoothedSoft smoothed_soft(std::span<const ToneEnergies> bits,
                           std::span<const double> mark_probability, std::span<const double> level,
                           std::size_t half_window);

}  // namespace nimbuswatch::same
