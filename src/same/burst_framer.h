#pragma once
// Burst framing for the SAME receiver: finds the preamble and the start of
// a header ("ZCZC") or end-of-message ("NN") in the bit stream, cuts the
// header bursts into bytes, and notices when the carrier goes away.
//
// A header burst is handed on as it grows, byte by byte, with the mark and
// space energies of every bit and the burst's signal statistics, so that the
// assembler can decide as soon as a header is complete.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "same/afsk_demodulator.h"
#include "same/coherent_tracker.h"
#include "same/echo_tracker.h"
#include "same/symbol_sync.h"

namespace nimbuswatch::same {

// Running sums over the bits of one burst, from which the bit energy Eb and
// the noise energy N0 per correlator follow without using bit decisions:
// with S = mark + space and D = mark - space, E[S] = Eb + 2 N0 and
// E[D^2] = Eb^2 + 2 Eb N0 + 2 N0^2.
struct BurstStats {
    double sum = 0.0;
    double diff_squared = 0.0;
    double weaker = 0.0;  // sum of the weaker tone's energy
    std::size_t count = 0;

    void add(const ToneEnergies& e);
    void merge(const BurstStats& other);
    // N0 (never 0: at least 1e-4 of the burst energy). The moments hold for
    // a steady level only: where the level changes (fading, echoes) they make
    // N0 far too small, so the weaker tone's mean energy (noise, and what
    // echoes leak into it) bounds it from below.
    double noise() const;
    double signal() const;  // Eb
    // Log-likelihood ratio (mark over space) of one bit under these statistics.
    double llr(const ToneEnergies& e) const;
    // The same for a bit energy eb and a noise energy n0 given.
    static double llr(const ToneEnergies& e, double eb, double n0);
};

// A bit clearly of one tone: the stronger tone has many times the other's
// energy and at least a quarter of the bit energy eb (the clear bits that a
// tracked phase calls the other tone show that it slipped).
bool clear_bit(const ToneEnergies& e, double eb);

// Coherent ratios (CoherentTracker) are used while the burst's tracking
// holds this well.
inline constexpr double kMinCoherence = 0.8;

struct HeaderBurst {
    std::uint64_t start_bit = 0;     // bit clock count at the end of "ZCZC"
    std::vector<ToneEnergies> bits;  // 8 per byte after "ZCZC", in time order
    // Per bit, the strobe's time and the outputs around it (BitSample).
    std::vector<double> time;
    std::vector<std::array<ToneEnergies, BitSample::kAround>> around;
    std::vector<float> llr;                 // per bit, under the statistics when its byte ended
    std::vector<float> coherent;            // per bit, the coherent soft value (CoherentTracker)
    std::vector<float> coherent_energy;     // per bit, the bit energy the coherent value assumed
    double coherence = 0.0;                 // the tracker's quality after the last bit
    double weighted_coherence = 0.0;        // the same, weighted by amplitude
    double coherent_noise = 0.0;            // the tracker's noise energy per correlator
    std::size_t coherent_flips = 0;         // clear bits the coherent value got wrong
    std::vector<float> equalised;           // per bit, the EchoTracker's soft value
    std::vector<float> equaliser_residual;  // per bit, what its model left (EchoTracker)
    double equaliser_quality = 0.0;         // the EchoTracker's quality after the last bit
    bool echo = false;                      // the EchoTracker found echoes in the preamble
    double echo_noise = 0.0;                // its noise energy per correlator
    double training_noise = 0.0;            // its share from the preamble's known bits
    BurstStats stats;
    std::size_t strong_bytes = 0;  // bytes up to the last one with more than noise
    bool ended = false;

    std::size_t bytes() const { return bits.size() / 8; }
    // The burst without its first bytes (its sync was early), or with as
    // many bytes of nothing put before them (its sync was late).
    void drop_front(std::size_t count);
    void pad_front(std::size_t count);
};

class BurstFramer {
  public:
    struct Listener {
        virtual ~Listener() = default;
        virtual void header_started(const std::shared_ptr<HeaderBurst>& burst) = 0;
        virtual void header_byte(const std::shared_ptr<HeaderBurst>& burst) = 0;
        virtual void header_ended(const std::shared_ptr<HeaderBurst>& burst) = 0;
        virtual void eom_found(std::uint64_t bit) = 0;
    };

    // A burst ends after this many bytes in a row with no more signal than
    // noise (about 0.12 s): a fade at a level where a header can be decoded
    // at all is over sooner.
    static constexpr int kEndWeakBytes = 32;
    // A byte's mean energy (mark + space) below this many times the noise
    // energy per correlator is no more than noise: noise alone gives 2 on
    // average, and rarely more than 4 (the mean of 16 exponentials).
    static constexpr double kWeakLevel = 4.0;
    // A byte whose bits' |mark - space| / (mark + space) is this high on
    // average has more than noise, whatever its level: noise alone gives
    // 0.5 on average, and this once in some 3000 bytes.
    static constexpr double kClearContrast = 0.85;
    // ... at a level above this share of the burst's (23 dB below it: a 95 %
    // fade reaches 22 dB below the mean).
    static constexpr double kClearMinLevel = 0.005;

    explicit BurstFramer(Listener& listener);

    void process(const BitSample& bit);
    std::uint64_t bit_count() const { return bit_count_; }

  private:
    void end_burst();
    void start_burst();
    void add_data_bit(const BitSample& bit);
    // The header sync's errors with each bit counted by its energy (bits in
    // a deep fade count little), scaled to the sync's 76 bits; more than
    // any accepted count where too little of the sync is strong.
    int faded_sync_errors() const;
    // The burst's first two bytes are "ZC" (its sync was two bytes early).
    bool starts_with_zc() const;
    static constexpr std::size_t kSyncBits = 76;

    static constexpr std::size_t kHistory = 80;
    Listener& listener_;
    std::uint64_t newest_ = 0;        // last 64 hard bits, oldest in bit 0
    std::uint64_t older_ = 0;         // the 64 before them
    std::vector<BitSample> history_;  // last kHistory bits
    std::size_t history_pos_ = 0;
    std::uint64_t bit_count_ = 0;
    std::uint64_t last_header_sync_ = 0;
    std::uint64_t last_eom_sync_ = 0;
    bool any_header_sync_ = false;
    bool any_eom_sync_ = false;
    std::shared_ptr<HeaderBurst> burst_;
    CoherentTracker tracker_;
    EchoTracker equaliser_;
    int weak_bytes_ = 0;
    bool resuming_ = false;     // a strong byte after weak ones, not yet confirmed
    BurstStats pending_stats_;  // the bits since the burst's last strong byte
    std::size_t pending_flips_ = 0;
    // A header sync waits this long for a better-matching alignment (the
    // preamble before "ZC" can look like "ZCZC" shifted by two bytes).
    static constexpr std::uint64_t kSyncLookahead = 16;
    bool pending_ = false;
    std::uint64_t pending_bit_ = 0;
    int pending_errors_ = 0;
};

}  // namespace nimbuswatch::same
