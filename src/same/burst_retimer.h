#pragma once
// The bits of one SAME burst again, at the strobes of one steady bit clock.
//
// The receiver's clock loop wanders by several percent of a bit at low SNR,
// while a transmitter's bit clock holds steady through a burst. Once the
// bursts of a transmission together say how likely each bit is mark, the
// burst's clock is fitted as a straight line in time that gives the tones
// sent the most energy in their phase, and each bit's correlator outputs are taken again
// at that clock, between the outputs held around its strobe
// (HeaderBurst::around). Plain arithmetic, no state.

#include <complex>
#include <span>
#include <vector>

#include "same/burst_framer.h"

namespace nimbuswatch::same {

// The burst's bits at the fitted clock (as many as mark_probability holds,
// at most all); the bits as they are where no better clock is found. The
// energy is measured coherently, against each bit's mark and space
// references (SmoothedSoft).
std::vector<ToneEnergies> retimed_bits(const HeaderBurst& burst,
                                       std::span<const double> mark_probability,
                                       std::span<const std::complex<double>> mark_reference,
                                       std::span<const std::complex<double>> space_reference);

}  // namespace nimbuswatch::same
