#pragma once
// Coherent detection within one SAME burst through echoes and filters (and
// a changing level), beside CoherentTracker, which assumes a clean channel.
//
// Every bit of a SAME burst is a whole number of cycles of its tone (4 of
// mark, 3 of space), so every mark bit and every space bit leaves the
// transmitter as the same waveform, and the complex correlator pair (mark
// sum, space sum) of bit k is a fixed linear function of the bits sent, also
// through echoes and filters: z_k = h_k (c + sum_j D_j b_{k-j}) + noise,
// j = 0..kTaps-1. The shape (c, D_j) is learnt by least squares from the
// known preamble and sync; the complex gain h_k, which carries the carrier
// phase, its turn per bit and the level (fading, AGC), is followed decision
// by decision. Each bit's soft value is the difference of the squared
// distances to the two predictions (past bits as decided); over the noise
// energy per correlator (noise()) it is the bit's log-likelihood ratio.
// noise() is measured from what the model does not explain (noise, and
// whatever echo or fading it does not follow), so the ratios stay honest on
// a channel it cannot undo. quality() tells how well the model holds (near
// 1 when coherent detection applies; low, e.g. with a large bit-rate error
// that the tones do not share, when the non-coherent ratio must be used).
//
// Plain arithmetic; one instance per burst at a time, on the caller's thread.

#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "same/afsk_demodulator.h"

namespace nimbuswatch::same {

class EchoTracker {
  public:
    static constexpr std::size_t kTaps = 8;  // bits of memory: echoes up to ~13 ms
    // Pairs after a bit that its soft value takes in.
    static constexpr std::size_t kLookahead = 2;

    // symbols: the bits of the preamble (and sync) in time order; bits: the
    // values sent, when known (same length), else the hard decisions are used.
    void start(std::span<const ToneEnergies> symbols, std::span<const bool> bits = {});
    // The soft value of the next bit (> 0: mark), from its own pair.
    float next(const ToneEnergies& bit);
    // The soft value of the bit `back` bits before the newest (0: the newest,
    // up to kLookahead) from the pairs up to the newest: an echo carries a
    // bit into the pairs after it, so the later pairs tell more of it. The
    // bits before that are settled.
    float soft(std::size_t back) const { return soft_[back]; }
    double quality() const { return quality_; }
    // True when the preamble showed echoes or filtering that the echo taps
    // explain much better than a clean channel.
    bool echo() const { return taps_ > 1; }
    // Noise energy per correlator, as measured so far (0 before start()):
    // what the channel model leaves unexplained.
    double noise() const;
    // The same over the data bits only (decision-directed: too small where
    // decisions go wrong).
    double data_noise() const;
    // The same over the known bits of the preamble only.
    double training_noise() const { return training_noise_; }
    // What the model left unexplained of the newest bit's pair, per
    // correlator (decision-directed).
    double residual() const { return residual_; }

    static constexpr std::size_t kUnknowns = kTaps + 1;
    // The least-squares normal equations of the shape and their sums.
    using Normal = std::array<std::array<double, kUnknowns>, kUnknowns>;
    using Sums = std::array<std::array<std::complex<double>, 2>, kUnknowns>;

  private:
    using Pair = std::array<std::complex<double>, 2>;
    static constexpr std::size_t kWindow = kLookahead + 1;
    // bits[0] is the bit predicted, bits[j] the one j before it.
    Pair shape(const bool* bits) const;
    Pair predict(bool bit) const;
    void push(bool bit);
    void look_ahead(const Pair& z);
    // Adds the oldest pair of the window, its bit just settled, to the
    // shape's equations (decision-directed), and now and then solves them.
    void learn(const Pair& z, std::complex<double> gain);

    Pair c_{};
    std::array<Pair, kTaps> d_{};
    std::complex<double> gain_{1.0, 0.0};
    std::complex<double> turn_{1.0, 0.0};
    std::array<bool, kTaps> past_{};  // past_[0]: the previous bit
    // The newest pairs (window_[0]: the newest) and the gains they were
    // predicted with; settled_[0] is the bit before the oldest of them.
    std::array<Pair, kWindow> window_{};
    std::array<std::complex<double>, kWindow> window_gain_{};
    std::size_t window_size_ = 0;
    std::array<bool, kTaps> settled_{};
    bool oldest_best_ = false;  // the oldest bit in the window, as best seen
    std::array<float, kWindow> soft_{};
    Normal normal_{};
    Sums sums_{};
    std::size_t learnt_ = 0;
    double quality_ = 0.0;
    std::size_t taps_ = 1;         // taps in use: 1 (no echo) or kTaps
    double training_noise_ = 0.0;  // from the known bits: free of decision errors
    double residual_ = 0.0;
    double noise_sum_ = 0.0;  // decision-directed, over the data bits
    double noise_count_ = 0.0;
};

}  // namespace nimbuswatch::same
