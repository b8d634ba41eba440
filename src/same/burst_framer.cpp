#include "same/burst_framer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "same/same_encoder.h"
#include "same/same_header.h"

namespace nimbuswatch::same {

namespace {

constexpr std::uint64_t bytes_le(const unsigned char (&b)[8]) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[i];
    }
    return v;
}

constexpr unsigned char P = kPreambleByte;
// Four preamble bytes and "ZCZC" (last 64 bits), two more preamble bytes
// before them; six preamble bytes and "NN". The eighth bit of the text
// bytes may be either.
constexpr std::uint64_t kHeaderPattern = bytes_le({P, P, P, P, 'Z', 'C', 'Z', 'C'});
constexpr std::uint64_t kHeaderMask = ~0x8080808000000000ULL;
constexpr std::uint64_t kOlderPattern = 0xABABULL << 48;
constexpr std::uint64_t kOlderMask = 0xFFFFULL << 48;
constexpr int kHeaderMaxErrors = 6;  // of 76 bits
// With more errors than that, a sync in a fade may still be taken where its
// strong bits carry it (faded_sync_errors).
constexpr int kFadedSyncMaxErrors = 24;
constexpr double kFadedSyncMinWeight = 40.0;
constexpr double kFadedSyncMinLead = 6.0;  // of the 10 bits where "ZCZC" and "NNNN" differ
constexpr std::uint64_t kNnnnPattern = bytes_le({P, P, P, P, 'N', 'N', 'N', 'N'});
// End of message: six preamble bytes and "NN" with the "NN" exact, or
// five preamble bytes and "NNN" with a few errors, and then much nearer to
// "NNN" than to the "ZCZ" that starts every header.
constexpr std::uint64_t kEomPattern = bytes_le({P, P, P, P, P, P, 'N', 'N'});
constexpr std::uint64_t kEomTextMask = 0x7F7F000000000000ULL;
constexpr std::uint64_t kEomPreambleMask = 0x0000FFFFFFFFFFFFULL;
constexpr int kEomMaxErrors = 4;
constexpr std::uint64_t kEom3Pattern = bytes_le({P, P, P, P, P, 'N', 'N', 'N'});
constexpr std::uint64_t kZcz3Pattern = bytes_le({P, P, P, P, P, 'Z', 'C', 'Z'});
constexpr std::uint64_t kEom3Mask = ~0x8080800000000000ULL;
constexpr int kEomMinLead = 3;
// Log-odds of the burst's first byte being "Z" rather than "-" above which
// its sync was two bytes early.
constexpr double kZOverDash = 8.0;

// No second sync of the same kind within this many bits (a burst lasts at
// least 0.3 s and the next one follows a second of silence).
constexpr std::uint64_t kSyncHoldOff = 260;
constexpr std::size_t kMaxDataBytes = kMaxHeaderChars - 4;

double log_i0(double x) {
    if (x < 30.0) {
        return std::log(std::cyl_bessel_i(0.0, x));
    }
    return x - 0.5 * std::log(2.0 * std::numbers::pi * x) + std::log1p(1.0 / (8.0 * x));
}

}  // namespace

void BurstStats::merge(const BurstStats& other) {
    sum += other.sum;
    diff_squared += other.diff_squared;
    weaker += other.weaker;
    count += other.count;
}

void BurstStats::add(const ToneEnergies& e) {
    const double s = static_cast<double>(e.mark) + e.space;
    const double d = static_cast<double>(e.mark) - e.space;
    sum += s;
    diff_squared += d * d;
    weaker += std::min(e.mark, e.space);
    ++count;
}

double BurstStats::noise() const {
    if (count == 0) {
        return 1.0;
    }
    const double m1 = sum / static_cast<double>(count);
    const double m2 = diff_squared / static_cast<double>(count);
    const double root = std::sqrt(std::max(0.0, 2.0 * m2 - m1 * m1));
    const double n0 = std::max(0.5 * (m1 - root), weaker / static_cast<double>(count));
    return std::clamp(n0, 1e-4 * m1 + 1e-30, 0.5 * m1 + 1e-30);
}

double BurstStats::signal() const {
    if (count == 0) {
        return 0.0;
    }
    return std::max(0.0, sum / static_cast<double>(count) - 2.0 * noise());
}

double BurstStats::llr(const ToneEnergies& e) const {
    return llr(e, signal(), noise());
}

double BurstStats::llr(const ToneEnergies& e, double eb, double n0) {
    const double scale = 2.0 * std::sqrt(std::max(0.0, eb)) / n0;
    return log_i0(scale * std::sqrt(std::max(0.0f, e.mark))) -
           log_i0(scale * std::sqrt(std::max(0.0f, e.space)));
}

bool clear_bit(const ToneEnergies& e, double eb) {
    const double stronger = std::max(e.mark, e.space);
    return stronger > 8.0 * std::min(e.mark, e.space) && stronger > 0.25 * eb;
}

BurstFramer::BurstFramer(Listener& listener) : listener_(listener), history_(kHistory) {}

void BurstFramer::end_burst() {
    if (burst_) {
        burst_->ended = true;
        auto done = std::move(burst_);
        burst_.reset();
        listener_.header_ended(done);
    }
}

void BurstFramer::start_burst() {
    end_burst();
    pending_ = false;
    any_header_sync_ = true;
    last_header_sync_ = pending_bit_;
    burst_ = std::make_shared<HeaderBurst>();
    burst_->start_bit = pending_bit_;
    // The symbols up to the sync give the first statistics; those after it
    // are the first data bits.
    const auto after = static_cast<std::size_t>(bit_count_ - pending_bit_);
    std::vector<ToneEnergies> preamble;
    for (std::size_t i = 0; i < kHistory; ++i) {
        const auto& e = history_[(history_pos_ + i) % kHistory].on;
        if (i + after < kHistory) {
            burst_->stats.add(e);
            preamble.push_back(e);
        }
    }
    // What was sent there: the preamble and "ZCZC" of the sync pattern, and
    // the bits as received where the pattern leaves them open (the eighth
    // bits of the text).
    std::unique_ptr<bool[]> sent(new bool[preamble.size()]);
    for (std::size_t i = 0; i < preamble.size(); ++i) {
        const std::size_t back = preamble.size() - 1 - i;  // bits before the sync's last
        const bool received = preamble[i].mark > preamble[i].space;
        bool value = received;
        if (back < 64) {
            const unsigned shift = 63U - static_cast<unsigned>(back);
            if ((kHeaderMask >> shift) & 1ULL) {
                value = (kHeaderPattern >> shift) & 1ULL;
            }
        } else if (back < 128) {
            const unsigned shift = 63U - static_cast<unsigned>(back - 64);
            if ((kOlderMask >> shift) & 1ULL) {
                value = (kOlderPattern >> shift) & 1ULL;
            }
        }
        sent[i] = value;
    }
    tracker_.start(preamble);
    equaliser_.start(preamble, std::span<const bool>(sent.get(), preamble.size()));
    burst_->echo = equaliser_.echo();
    burst_->echo_noise = equaliser_.noise();
    burst_->equaliser_quality = equaliser_.quality();
    burst_->training_noise = equaliser_.training_noise();
    weak_bytes_ = 0;
    resuming_ = false;
    pending_stats_ = {};
    pending_flips_ = 0;
    listener_.header_started(burst_);
    for (std::size_t i = kHistory - after; i < kHistory && burst_; ++i) {
        add_data_bit(history_[(history_pos_ + i) % kHistory]);
    }
}

void BurstFramer::process(const BitSample& sample) {
    ++bit_count_;
    const ToneEnergies& symbol = sample.on;
    const std::uint64_t bit = symbol.mark > symbol.space ? 1 : 0;
    older_ = (older_ >> 1) | ((newest_ & 1ULL) << 63);
    newest_ = (newest_ >> 1) | (bit << 63);
    history_[history_pos_] = sample;
    history_pos_ = (history_pos_ + 1) % kHistory;

    int header_errors = std::popcount((newest_ ^ kHeaderPattern) & kHeaderMask) +
                        std::popcount((older_ ^ kOlderPattern) & kOlderMask);
    if (header_errors > kHeaderMaxErrors && header_errors <= kFadedSyncMaxErrors) {
        header_errors = faded_sync_errors();
    }
    if (header_errors <= kHeaderMaxErrors &&
        (!any_header_sync_ || bit_count_ - last_header_sync_ > kSyncHoldOff)) {
        if (!pending_ || header_errors < pending_errors_) {
            pending_ = true;
            pending_bit_ = bit_count_;
            pending_errors_ = header_errors;
        }
    }
    if (pending_ && bit_count_ - pending_bit_ >= kSyncLookahead) {
        start_burst();
        return;
    }
    if (pending_) {
        if (burst_) {
            add_data_bit(sample);
        }
        return;
    }
    const bool exact_nn =
        ((newest_ ^ kEomPattern) & kEomTextMask) == 0 &&
        std::popcount((newest_ ^ kEomPattern) & kEomPreambleMask) <= kEomMaxErrors;
    const int eom3_errors = std::popcount((newest_ ^ kEom3Pattern) & kEom3Mask);
    const int zcz3_errors = std::popcount((newest_ ^ kZcz3Pattern) & kEom3Mask);
    const bool near_nnn = eom3_errors <= kEomMaxErrors && zcz3_errors >= eom3_errors + kEomMinLead;
    if ((exact_nn || near_nnn) && (!any_eom_sync_ || bit_count_ - last_eom_sync_ > kSyncHoldOff)) {
        end_burst();
        any_eom_sync_ = true;
        last_eom_sync_ = bit_count_;
        listener_.eom_found(bit_count_);
        return;
    }
    if (burst_) {
        add_data_bit(sample);
    }
}

int BurstFramer::faded_sync_errors() const {
    // The sync's bits, newest first, with their energies and whether they
    // match the pattern.
    std::array<float, kSyncBits> energy{};
    std::array<bool, kSyncBits> wrong{};
    std::array<bool, kSyncBits> unlike_eom{};  // the text bits where "NNNN" differs
    std::size_t n = 0;
    for (unsigned back = 0; back < 80 && n < kSyncBits; ++back) {
        const std::uint64_t word = back < 64 ? newest_ : older_;
        const std::uint64_t pattern = back < 64 ? kHeaderPattern : kOlderPattern;
        const std::uint64_t mask = back < 64 ? kHeaderMask : kOlderMask;
        const unsigned shift = 63U - (back % 64U);
        if (!((mask >> shift) & 1ULL)) {
            continue;
        }
        const auto& e = history_[(history_pos_ + kHistory - 1 - back) % kHistory].on;
        energy[n] = e.mark + e.space;
        wrong[n] = ((word ^ pattern) >> shift) & 1ULL;
        unlike_eom[n] = back < 32 && (((kHeaderPattern ^ kNnnnPattern) >> shift) & 1ULL);
        ++n;
    }
    // A bit in a deep fade says little: it counts by its energy against a
    // quarter of the level of the sync's stronger bits.
    std::array<float, kSyncBits> sorted = energy;
    std::nth_element(sorted.begin(), sorted.begin() + 3 * kSyncBits / 4, sorted.end());
    const double reference = 0.25 * sorted[3 * kSyncBits / 4];
    if (!(reference > 0.0)) {
        return kFadedSyncMaxErrors + 1;
    }
    double weight = 0.0;
    double errors = 0.0;
    double header_lead = 0.0;  // how much more the text looks like "ZCZC" than "NNNN"
    for (std::size_t i = 0; i < kSyncBits; ++i) {
        const double w = std::min(1.0, energy[i] / reference);
        weight += w;
        errors += wrong[i] ? w : 0.0;
        if (unlike_eom[i]) {
            header_lead += wrong[i] ? -w : w;
        }
    }
    // Enough of the sync must be strong, as clean there as a sync without
    // fades must be everywhere, and clearly not an end-of-message.
    if (weight < kFadedSyncMinWeight || header_lead < kFadedSyncMinLead) {
        return kFadedSyncMaxErrors + 1;
    }
    return static_cast<int>(std::ceil(errors * static_cast<double>(kSyncBits) / weight));
}

bool BurstFramer::starts_with_zc() const {
    int errors = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        const unsigned want = c == 0 ? 'Z' : 'C';
        for (unsigned b = 0; b < 7; ++b) {
            const auto& e = burst_->bits[c * 8 + b];
            errors += (e.mark > e.space) != static_cast<bool>((want >> b) & 1U);
        }
    }
    if (errors <= 1) {
        return true;
    }
    // Every header's first byte after "ZCZC" is "-": in a fade, the first
    // byte's ratios alone may still tell a "Z" from it clearly.
    double z_over_dash = 0.0;
    for (unsigned b = 0; b < 7; ++b) {
        if ((('Z' ^ '-') >> b) & 1U) {
            z_over_dash += (('Z' >> b) & 1U) ? burst_->llr[b] : -burst_->llr[b];
        }
    }
    return z_over_dash > kZOverDash;
}

void HeaderBurst::drop_front(std::size_t count) {
    const auto n = static_cast<std::ptrdiff_t>(std::min(count, bytes()) * 8);
    auto cut = [n](auto& v) {
        v.erase(v.begin(), v.begin() + std::min<std::ptrdiff_t>(n, std::ssize(v)));
    };
    cut(bits);
    cut(time);
    cut(around);
    cut(coherent);
    cut(coherent_energy);
    cut(equalised);
    cut(equaliser_residual);
    cut(llr);
    start_bit += static_cast<std::uint64_t>(n);
    strong_bytes = strong_bytes > count ? strong_bytes - count : 0;
}

void HeaderBurst::pad_front(std::size_t count) {
    const std::size_t n = count * 8;
    // The strobes of the bits put before the first, at the burst's bit rate.
    const double period =
        time.size() > 1 ? (time.back() - time.front()) / static_cast<double>(time.size() - 1) : 0.0;
    std::vector<double> before(n);
    for (std::size_t i = 0; i < n; ++i) {
        before[i] = (time.empty() ? 0.0 : time.front()) - period * static_cast<double>(n - i);
    }
    time.insert(time.begin(), before.begin(), before.end());
    bits.insert(bits.begin(), n, ToneEnergies{});
    around.insert(around.begin(), n, std::array<ToneEnergies, BitSample::kAround>{});
    coherent.insert(coherent.begin(), n, 0.0f);
    coherent_energy.insert(coherent_energy.begin(), n, 0.0f);
    equalised.insert(equalised.begin(), n, 0.0f);
    equaliser_residual.insert(equaliser_residual.begin(), n, 0.0f);
    llr.insert(llr.begin(), n, 0.0f);
    start_bit = start_bit > n ? start_bit - n : 0;
    strong_bytes += count;
}

void BurstFramer::add_data_bit(const BitSample& sample) {
    const ToneEnergies& symbol = sample.on;
    burst_->bits.push_back(symbol);
    burst_->time.push_back(sample.time);
    burst_->around.push_back(sample.around);
    pending_stats_.add(symbol);
    burst_->coherent.push_back(tracker_.next(symbol));
    // A bit clearly of one tone, at the burst's level, that the tracked
    // phase calls the other: the phase slipped.
    if ((burst_->coherent.back() > 0.0f) != (symbol.mark > symbol.space) &&
        clear_bit(symbol, burst_->stats.signal())) {
        ++pending_flips_;
    }
    burst_->coherent_energy.push_back(static_cast<float>(tracker_.reference_energy()));
    burst_->equalised.push_back(equaliser_.next(symbol));
    burst_->equaliser_residual.push_back(static_cast<float>(equaliser_.residual()));
    // The tracker's look at the pairs after a bit refines the last ones.
    for (std::size_t back = 0; back <= EchoTracker::kLookahead && back < burst_->equalised.size();
         ++back) {
        burst_->equalised[burst_->equalised.size() - 1 - back] = equaliser_.soft(back);
    }
    if (burst_->bits.size() % 8 != 0) {
        return;
    }
    // A byte is complete.
    const auto& stats = burst_->stats;
    double level = 0.0;
    double contrast = 0.0;
    for (std::size_t i = burst_->bits.size() - 8; i < burst_->bits.size(); ++i) {
        const auto& e = burst_->bits[i];
        burst_->llr.push_back(static_cast<float>(stats.llr(e)));
        const double sum = static_cast<double>(e.mark) + e.space;
        level += sum;
        contrast += sum > 0.0 ? std::abs(static_cast<double>(e.mark) - e.space) / sum : 0.0;
    }
    level /= 8.0;
    contrast /= 8.0;
    // Weak: no more energy than noise alone gives a byte now and then (a
    // fade keeps more than that, the end of the burst not). The noise is the
    // smaller of the burst statistics' (which take echoes for noise) and
    // what the preamble's fit left (which takes fading for noise).
    const double noise = equaliser_.training_noise() > 0.0
                             ? std::min(stats.noise(), equaliser_.training_noise())
                             : stats.noise();
    // A byte whose bits are each clearly of one tone is not weak either,
    // down to a level far below the burst's: where the noise fades with the
    // signal (in the receiver's own audio stages), a deep fade keeps its
    // bits clear. (Fainter than that, a clear byte is a tail of the
    // transmitter.)
    const bool clear =
        contrast >= kClearContrast && level >= kClearMinLevel * (stats.signal() + 2.0 * noise);
    const bool weak = level < kWeakLevel * noise && !clear;
    // After weak bytes, the burst goes on only where two strong bytes follow
    // in a row: a fade ends so, while noise past the end rarely gives one
    // byte of that level, and hardly ever two.
    bool strong = false;
    if (weak) {
        weak_bytes_ += resuming_ ? 2 : 1;
        resuming_ = false;
    } else if (weak_bytes_ == 0 || resuming_) {
        strong = true;
        weak_bytes_ = 0;
        resuming_ = false;
    } else {
        resuming_ = true;
    }
    if (strong) {
        // The burst goes on up to here: what was measured over the bytes
        // since the last strong one counts. Bytes after the end do not, or
        // noise would pull the statistics and the trackers' quality down.
        burst_->strong_bytes = burst_->bytes();
        burst_->stats.merge(pending_stats_);
        pending_stats_ = {};
        burst_->coherence = tracker_.quality();
        burst_->weighted_coherence = tracker_.weighted_quality();
        burst_->coherent_noise = tracker_.noise();
        burst_->coherent_flips += pending_flips_;
        pending_flips_ = 0;
        burst_->equaliser_quality = equaliser_.quality();
        burst_->echo_noise = equaliser_.noise();
    }
    if (burst_->bytes() == 2 && starts_with_zc()) {
        // The sync was taken two bytes early, at "ZC" after the preamble
        // (in a fade the true one may match worse): the burst starts after
        // these two.
        burst_->drop_front(2);
        return;
    }
    if (burst_->bytes() >= 2) {
        listener_.header_byte(burst_);
    }
    // The bytes past the longest header are kept only to see the burst end
    // (a header with a shorter sender is taken only where it did).
    if (weak_bytes_ >= kEndWeakBytes ||
        burst_->bytes() >= kMaxDataBytes + static_cast<std::size_t>(kEndWeakBytes)) {
        end_burst();
    }
}

}  // namespace nimbuswatch::same
