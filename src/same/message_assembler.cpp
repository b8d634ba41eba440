#include "same/message_assembler.h"

#include <fmt/format.h>
#include <bit>
#include <cmath>

#include "same/header_decoder.h"
#include "same/same_encoder.h"
#include "same/same_header.h"

namespace nimbuswatch::same {

namespace {

// A header burst that starts more than this many bits after the previous
// one ended belongs to a new transmission (bursts are one second apart).
constexpr std::uint64_t kGroupGapBits = static_cast<std::uint64_t>(3.0 * kBaud);
constexpr std::size_t kCombined = 3;
// Bits on each side over which a bit's energy is taken: on a steady
// channel, and under fading.
constexpr std::size_t kLevelSpan = 16;
constexpr std::size_t kFadingLevelSpan = 4;
// The last bits' ratios are redone as the burst grows (their levels had
// fewer bits after them); that also takes in the equaliser's second look.
static_assert(kFadingLevelSpan >= EchoTracker::kLookahead && kLevelSpan >= EchoTracker::kLookahead);
// A burst whose bytes' levels spread this many times more than noise alone
// spreads them is fading.
constexpr double kFadingLevelChanges = 3.0;
// Coherent ratios need the tracker's own noise within this many times the
// burst's (the phase it follows costs little), and fewer than this many
// clear bits on which the phase said the other tone.
constexpr double kMaxCoherentNoise = 1.5;
constexpr std::size_t kMaxCoherentFlips = 3;
constexpr double kMaxFadingEchoNoise = 0.55;

char byte_from(const float* llr) {
    unsigned value = 0;
    for (int b = 0; b < 7; ++b) {
        if (llr[b] > 0.0f) {
            value |= 1U << b;
        }
    }
    return static_cast<char>(value);
}

std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7F) ? c : '.';
    }
    return out;
}

}  // namespace

MessageAssembler::MessageAssembler(LineHandler on_message, LineHandler on_diagnostic)
    : on_message_(std::move(on_message)), on_diagnostic_(std::move(on_diagnostic)) {}

std::size_t MessageAssembler::index_of(const std::shared_ptr<HeaderBurst>& burst) const {
    for (std::size_t i = 0; i < group_->members.size(); ++i) {
        if (group_->members[i].burst == burst) {
            return i;
        }
    }
    return kCombined;  // a burst beyond the first three
}

void MessageAssembler::header_started(const std::shared_ptr<HeaderBurst>& burst) {
    if (!group_ || burst->start_bit > group_->last_activity + kGroupGapBits) {
        group_ = Group{};
    }
    ++group_->total_bursts;
    group_->last_activity = burst->start_bit;
    if (group_->members.size() < kCombined) {
        group_->members.push_back(Member{burst, {}, 0, Mode::NonCoherent, false, false});
    }
}

void MessageAssembler::refresh(Member& member) const {
    const auto& burst = *member.burst;
    const double n0 = burst.stats.noise();
    const double eb = burst.stats.signal();
    const bool fading = level_changes(burst, eb, n0) > kFadingLevelChanges;
    // Redone in full whenever the statistics have grown by a sixth; new bits
    // are added under the current ones.
    std::size_t from = member.llr.size();
    if (member.llr.empty() || burst.stats.count * 6 > member.llr_basis * 7 ||
        fading != member.fading) {
        from = 0;
        member.llr_basis = burst.stats.count;
    }
    member.fading = fading;
    // The bit energy is taken around each bit: under fading from a few bits
    // on each side, as it is (the level may be far above the burst's mean);
    // else from more bits, and below the burst's mean only where clearly so.
    const std::size_t span = fading ? kFadingLevelSpan : kLevelSpan;
    const double sigmas = fading ? 0.0 : 2.0;
    // The last bits' levels had fewer bits after them.
    from = from > span ? from - span : 0;
    member.llr.resize(burst.bits.size());
    // Through echoes, the equaliser's ratios over the noise it measures (the
    // burst statistics take echoes for noise). Else the coherent ratios
    // where the phase held all through the burst and costs little noise of
    // its own, over the larger of the burst statistics' noise and the
    // tracker's; under fading, the held phase is judged by the strong bits
    // and the ratios follow the level bit by bit. Else the non-coherent
    // ratios.
    const bool phase_held = burst.coherent_flips < kMaxCoherentFlips &&
                            (fading ? burst.weighted_coherence >= kMinCoherence
                                    : burst.coherence >= kMinCoherence &&
                                          burst.coherent_noise <= kMaxCoherentNoise * n0);
    // A fade in the preamble can look like an echo to the equaliser: under
    // fading it must explain clearly more than the coherent tracker.
    const bool equalise =
        burst.echo && burst.equaliser_quality >= kMinCoherence &&
        (!fading || burst.echo_noise < kMaxFadingEchoNoise * burst.coherent_noise);
    const Mode mode = equalise ? Mode::Equalised : phase_held ? Mode::Coherent : Mode::NonCoherent;
    const double echo_scale = 1.0 / std::max(burst.echo_noise, 1e-30);
    // Under fading the tracker's noise holds the level's changes too.
    const double coherent_scale = 2.0 / (fading ? n0 : std::max(n0, burst.coherent_noise));
    std::vector<double> local;
    if (mode != Mode::Equalised) {
        local.resize(burst.bits.size());
        double sum = 0.0;
        std::size_t lo = 0;
        std::size_t hi = 0;
        for (std::size_t k = from; k < burst.bits.size(); ++k) {
            const std::size_t want_lo = k > span ? k - span : 0;
            const std::size_t want_hi = std::min(burst.bits.size(), k + span + 1);
            if (k == from) {
                lo = hi = want_lo;
            }
            while (hi < want_hi) {
                sum += static_cast<double>(burst.bits[hi].mark) + burst.bits[hi].space;
                ++hi;
            }
            while (lo < want_lo) {
                sum -= static_cast<double>(burst.bits[lo].mark) + burst.bits[lo].space;
                ++lo;
            }
            const double bits = static_cast<double>(hi - lo);
            const double spread = sigmas * std::sqrt((2.0 * n0 * n0 + 2.0 * eb * n0) / bits);
            const double level = std::max(0.0, sum / bits - 2.0 * n0) + spread;
            local[k] = fading ? level : std::min(eb, level);
        }
    }
    for (std::size_t k = from; k < burst.bits.size(); ++k) {
        switch (mode) {
            case Mode::Equalised:
                member.llr[k] = echo_scale * burst.equalised[k];
                break;
            case Mode::Coherent: {
                double llr = coherent_scale * burst.coherent[k];
                if (fading) {
                    // The soft value assumed the references' energy; the
                    // bit had the energy around it.
                    llr *= std::sqrt(local[k] / (burst.coherent_energy[k] + 1e-30));
                }
                const auto& e = burst.bits[k];
                if ((llr > 0.0) != (e.mark > e.space) && clear_bit(e, eb)) {
                    // The phase slipped here: the ratio without it holds.
                    llr = BurstStats::llr(e, local[k], n0);
                }
                member.llr[k] = llr;
                break;
            }
            case Mode::NonCoherent:
                member.llr[k] = BurstStats::llr(burst.bits[k], local[k], n0);
                break;
        }
    }
    if (mode != member.mode) {
        member.mode = mode;
        member.llr.clear();
        refresh(member);
    }
}

double MessageAssembler::level_changes(const HeaderBurst& burst, double eb, double n0) {
    // The spread of the bytes' levels over what noise alone gives them.
    const std::size_t bytes = burst.strong_bytes;
    if (bytes < 4) {
        return 0.0;
    }
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t b = 0; b < bytes; ++b) {
        double level = 0.0;
        for (std::size_t i = b * 8; i < b * 8 + 8; ++i) {
            level += static_cast<double>(burst.bits[i].mark) + burst.bits[i].space;
        }
        level /= 8.0;
        s1 += level;
        s2 += level * level;
    }
    const double mean = s1 / static_cast<double>(bytes);
    const double variance = std::max(0.0, s2 / static_cast<double>(bytes) - mean * mean);
    return variance / ((2.0 * eb * n0 + 2.0 * n0 * n0) / 8.0 + 1e-30);
}

std::vector<double> MessageAssembler::combined(unsigned mask, std::size_t chars) const {
    std::vector<double> sum((chars - 4) * 8, 0.0);
    for (std::size_t i = 0; i < group_->members.size(); ++i) {
        if (mask & (1U << i)) {
            const auto& llr = group_->members[i].llr;
            const std::size_t n = std::min(sum.size(), llr.size());
            for (std::size_t k = 0; k < n; ++k) {
                sum[k] += llr[k];
            }
        }
    }
    return sum;
}

void MessageAssembler::print(const std::string& text, std::size_t burst_index, unsigned mask,
                             double expected_errors) {
    on_message_(text);
    if (on_diagnostic_) {
        on_diagnostic_(
            fmt::format("message: {} (burst {}, from bursts mask {}, expected wrong "
                        "characters {:.2e})",
                        text, burst_index + 1, mask, expected_errors));
    }
}

void MessageAssembler::header_byte(const std::shared_ptr<HeaderBurst>& burst) {
    if (!group_) {
        return;
    }
    auto& g = *group_;
    g.last_activity = bits_;
    const std::size_t index = index_of(burst);
    if (index >= kCombined || g.members[index].printed) {
        return;
    }
    auto& member = g.members[index];
    refresh(member);
    const std::size_t chars = burst->bytes() + 4;

    if (g.printed) {
        if (chars == g.printed->size()) {
            const unsigned self = 1U << index;
            const auto own =
                decode_header(combined(self, chars), g.printed_locations, g.printed_sender);
            if (own.text == *g.printed) {
                member.printed = true;
                print(*g.printed, index, self, own.expected_errors);
            }
        }
        return;
    }
    // A full eight-character sender is decided as soon as its last byte is
    // in; a shorter one only where the burst is seen to end (header_ended),
    // since the sender may go on. The final "-" must be part of the burst:
    // a byte of noise after a shorter header must not pass for one.
    if (burst->strong_bytes != burst->bytes()) {
        return;
    }
    // Candidates: all bursts so far, then the burst alone and with each
    // earlier one. A subset leaves evidence out, so it gets the strict bound.
    const unsigned self = 1U << index;
    std::vector<unsigned> masks = {(1U << (index + 1)) - 1};
    if (index > 0) {
        masks.push_back(self);
        for (std::size_t i = 0; i + 1 < index; ++i) {
            masks.push_back(self | (1U << i));
        }
    }
    try_candidates(index, chars, kMaxSenderChars, masks);
}

void MessageAssembler::try_candidates(std::size_t index, std::size_t chars,
                                      std::size_t sender_chars,
                                      const std::vector<unsigned>& masks) {
    auto& g = *group_;
    if (chars < header_chars(1, sender_chars) || (chars - header_chars(0, sender_chars)) % 7 != 0 ||
        chars > header_chars(kMaxLocations, sender_chars)) {
        return;
    }
    const int locations = static_cast<int>((chars - header_chars(0, sender_chars)) / 7);
    const unsigned all = (1U << (index + 1)) - 1;
    std::string all_text;  // the decode of the first mask
    for (unsigned mask : masks) {
        const auto llr = combined(mask, chars);
        const auto candidate = decode_header(llr, locations, sender_chars);
        if (all_text.empty()) {
            all_text = candidate.text;
        }
        if (plus_log_odds(llr, locations) <= 0.0) {
            continue;
        }
        const bool valid = is_valid_header(candidate.text);
        if (g.best_expected < 0.0 || candidate.expected_errors < g.best_expected) {
            g.best_expected = candidate.expected_errors;
            g.best_valid = valid;
        }
        const double bound = (index + 1 < kCombined || mask != all) ? kMaxExpectedErrorsEarly
                                                                    : kMaxExpectedErrorsFinal;
        // A subset must also agree with what all the bursts together say.
        if (candidate.expected_errors > bound || !valid || candidate.text != all_text) {
            continue;
        }
        g.printed = candidate.text;
        g.printed_locations = locations;
        g.printed_sender = sender_chars;
        g.members[index].printed = true;
        print(candidate.text, index, mask, candidate.expected_errors);
        return;
    }
}

void MessageAssembler::header_ended(const std::shared_ptr<HeaderBurst>& burst) {
    if (!group_) {
        return;
    }
    group_->last_activity = bits_;
    const std::size_t index = index_of(burst);
    if (index < kCombined && !group_->printed && !group_->members[index].printed &&
        burst->bytes() >= burst->strong_bytes + BurstFramer::kEndWeakBytes) {
        // The burst ended after strong_bytes: a header with a shorter sender
        // may end there. A burst cut short looks just the same, so at least
        // two bursts must have ended at that length, and only they are used.
        refresh(group_->members[index]);
        unsigned same_end = 0;
        for (std::size_t i = 0; i <= index; ++i) {
            const auto& other = *group_->members[i].burst;
            if (other.ended && other.strong_bytes == burst->strong_bytes &&
                other.bytes() >= other.strong_bytes + BurstFramer::kEndWeakBytes) {
                same_end |= 1U << i;
            }
        }
        if (std::popcount(same_end) >= 2) {
            for (std::size_t sender = 1; sender < kMaxSenderChars && !group_->printed; ++sender) {
                try_candidates(index, burst->strong_bytes + 4, sender, {same_end});
            }
        }
    }
    if (!on_diagnostic_) {
        return;
    }
    std::string text = "ZCZC";
    for (std::size_t c = 0; c < burst->bytes(); ++c) {
        text += byte_from(&burst->llr[c * 8]);
    }
    if (auto extent = header_extent(text)) {
        text.resize(*extent);
    }
    std::string best = "none complete";
    if (group_->best_expected >= 0.0) {
        best = fmt::format("{:.2e} expected wrong characters, {}", group_->best_expected,
                           group_->best_valid ? "valid" : "invalid");
    }
    on_diagnostic_(fmt::format(
        "decoded burst {} of transmission: {} ({} bytes, Eb/N0 {:.1f} dB, {}, best candidate: {})",
        index < kCombined ? index + 1 : group_->total_bursts, printable(text), burst->bytes() + 4,
        10.0 * std::log10(burst->stats.signal() / burst->stats.noise() + 1e-30),
        burst->echo && burst->equaliser_quality >= kMinCoherence ? "equalised"
        : burst->coherence >= kMinCoherence                      ? "coherent"
                                                                 : "non-coherent",
        best));
    group_->best_expected = -1.0;
}

void MessageAssembler::eom_found(std::uint64_t /*bit*/) {
    group_.reset();
    on_message_("NNNN");
    if (on_diagnostic_) {
        on_diagnostic_("decoded burst: NNNN (end of message)");
        on_diagnostic_("message: NNNN");
    }
}

}  // namespace nimbuswatch::same
