#include "same/message_assembler.h"

#include <fmt/format.h>
#include <bit>
#include <cmath>

#include "same/burst_retimer.h"
#include "same/header_decoder.h"
#include "same/same_encoder.h"
#include "same/same_header.h"
#include "same/smoothed_reference.h"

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
// The second look: references from this many bits on each side (on a
// steady channel; under fading the level comes from each bit's own
// surroundings), and how often it is taken, each time from the decisions
// the previous one gave.
constexpr std::size_t kSmoothingHalfWindow = 32;
constexpr int kSecondLooks = 2;
// ... where the list of locations may end at the length tried: the first
// ratios make "+" there no more than this much less likely than "-".
constexpr double kPlusMargin = 6.0;
// The bits the other bursts are this sure of (log-odds) show a burst's
// signal and noise, where there are enough of them.
constexpr double kSureOthers = 4.0;
constexpr double kMinCalibrationBits = 64.0;
// Under fading, no bit's noise is taken below this share of the burst's mean.
constexpr double kMinNoiseShare = 0.01;
// A burst is lined up with the earlier ones when it has this many bytes and
// agrees with them, two bytes off, clearly better than as it stands (mean
// product of the bits' tanh(llr / 2) over the bits compared).
constexpr std::size_t kAlignBytes = 12;
constexpr double kAlignLead = 0.25;
constexpr double kAlignAgreement = 0.4;
// Blocks of bits over which a burst that contradicts the others is left
// out: two bursts contradict each other in a block where each is this sure
// (log-odds) of a bit, of different values, this often.
constexpr std::size_t kConsistencyBlock = 32;
constexpr double kSureEach = 6.0;
constexpr int kMinContradictions = 3;
// Steady noise is at least this share of the burst's noise; over it, the
// references may leave at most this share of the level.
constexpr double kSteadyNoise = 0.5;
constexpr double kMaxLevelShare = 0.05;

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
        group_->members.push_back(Member{burst, {}, 0, Mode::NonCoherent, false, false, {}});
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
    std::vector<double> local(burst.bits.size());
    {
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
    member.level.resize(burst.bits.size());
    std::copy(local.begin() + static_cast<std::ptrdiff_t>(from), local.end(),
              member.level.begin() + static_cast<std::ptrdiff_t>(from));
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

namespace {

// The residual noise of each bit as a straight line in its level (least
// squares, not falling with the level): `steady` at no level, and `share`
// of the level on top.
struct NoiseLine {
    double steady = 0.0;
    double share = 0.0;
    std::vector<double> per_bit;
};

NoiseLine noise_by_level(std::span<const double> residual, std::span<const double> level) {
    NoiseLine out;
    const std::size_t n = std::min(residual.size(), level.size());
    if (n == 0) {
        return out;
    }
    double sl = 0.0;
    double sr = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        sl += level[k];
        sr += residual[k];
    }
    const double mean_level = sl / static_cast<double>(n);
    const double mean_residual = sr / static_cast<double>(n);
    double sll = 0.0;
    double slr = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        sll += (level[k] - mean_level) * (level[k] - mean_level);
        slr += (level[k] - mean_level) * (residual[k] - mean_residual);
    }
    out.share = sll > 0.0 ? std::max(0.0, slr / sll) : 0.0;
    out.steady = mean_residual - out.share * mean_level;
    const double floor = kMinNoiseShare * mean_residual + 1e-30;
    out.per_bit.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        out.per_bit[k] = std::max(floor, out.steady + out.share * level[k]);
    }
    return out;
}

// Each bit's energy from the bits around it, taken as the energy of the
// tone sent less the other's (each tone's noise cancels, however much there
// is), with the tones sent as likely as `mark` says.
std::vector<double> sent_energy(std::span<const ToneEnergies> bits, std::span<const double> mark,
                                std::size_t span) {
    const std::size_t n = std::min(bits.size(), mark.size());
    std::vector<double> lead(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        const double d = static_cast<double>(bits[k].mark) - bits[k].space;
        lead[k + 1] = lead[k] + (2.0 * mark[k] - 1.0) * d;
    }
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t lo = k > span ? k - span : 0;
        const std::size_t hi = std::min(n, k + span + 1);
        out[k] = std::max(0.0, (lead[hi] - lead[lo]) / static_cast<double>(hi - lo));
    }
    return out;
}

// Bursts of one transmission carry the same bits, unless one of them is
// off by some bits (its sync taken early or late in a fade, its clock
// slipped in one): then it contradicts the others surely, where honest
// bursts hardly ever contradict each other. Block by block, a burst that
// contradicts every other there, while they agree, is left out of the
// block; where they all contradict each other, all are.
void leave_out_contradictions(std::vector<std::vector<double>*>& bursts) {
    const std::size_t count = bursts.size();
    if (count < 2) {
        return;
    }
    std::size_t n = 0;
    for (const auto* b : bursts) {
        n = std::max(n, b->size());
    }
    auto contradict = [&](std::size_t i, std::size_t j, std::size_t from, std::size_t to) {
        int c = 0;
        for (std::size_t k = from; k < to && k < bursts[i]->size() && k < bursts[j]->size(); ++k) {
            const double a = (*bursts[i])[k];
            const double b = (*bursts[j])[k];
            c += std::abs(a) > kSureEach && std::abs(b) > kSureEach && (a > 0.0) != (b > 0.0);
        }
        return c >= kMinContradictions;
    };
    for (std::size_t from = 0; from < n; from += kConsistencyBlock) {
        const std::size_t to = std::min(n, from + kConsistencyBlock);
        std::vector<int> against(count, 0);
        int pairs = 0;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t j = i + 1; j < count; ++j) {
                if (contradict(i, j, from, to)) {
                    ++against[i];
                    ++against[j];
                    ++pairs;
                }
            }
        }
        if (pairs == 0) {
            continue;
        }
        // One burst against all the others, which agree: only it is out.
        // Else every burst in a contradiction is (which of them is wrong is
        // not known).
        std::size_t odd_one = count;
        for (std::size_t i = 0; i < count && count > 2; ++i) {
            if (against[i] == static_cast<int>(count - 1) && pairs == against[i]) {
                odd_one = i;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (odd_one == count ? against[i] > 0 : i == odd_one) {
                for (std::size_t k = from; k < to && k < bursts[i]->size(); ++k) {
                    (*bursts[i])[k] = 0.0;
                }
            }
        }
    }
}

// Values on the bits that `others` is sure of, each on the side `others`
// gives it.
struct SureBits {
    double mean = 0.0;
    double variance = 0.0;
    double count = 0.0;
};

SureBits sure_bits(std::span<const double> values, std::span<const double> others) {
    SureBits out;
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t k = 0; k < values.size() && k < others.size(); ++k) {
        if (std::abs(others[k]) > kSureOthers) {
            const double x = others[k] > 0.0 ? values[k] : -values[k];
            sum += x;
            squares += x * x;
            out.count += 1.0;
        }
    }
    if (out.count > 0.0) {
        out.mean = sum / out.count;
        out.variance = std::max(0.0, squares / out.count - out.mean * out.mean);
    }
    return out;
}

// True when `a` tells the bits apart at least as well as `b` on the bits
// `others` is sure of (mean over spread, whatever the scale), or when there
// are too few of them to tell.
bool better_on_sure_bits(std::span<const double> a, std::span<const double> b,
                         std::span<const double> others) {
    const auto x = sure_bits(a, others);
    const auto y = sure_bits(b, others);
    if (x.count < kMinCalibrationBits) {
        return true;
    }
    auto separation = [](const SureBits& s) {
        return s.mean > 0.0 ? s.mean * s.mean / (s.variance + 1e-30) : 0.0;
    };
    return separation(x) >= separation(y);
}

}  // namespace

std::vector<double> MessageAssembler::second_look(const Member& member,
                                                  std::span<const double> combined,
                                                  std::span<const double> others) const {
    const auto& burst = *member.burst;
    const std::size_t n = std::min(combined.size(), member.llr.size());
    std::vector<double> llr(member.llr.begin(),
                            member.llr.begin() + static_cast<std::ptrdiff_t>(n));
    if (member.level.size() < n) {
        return llr;
    }
    std::vector<double> mark(n);
    for (std::size_t k = 0; k < n; ++k) {
        mark[k] = 1.0 / (1.0 + std::exp(-std::clamp(combined[k], -50.0, 50.0)));
    }
    // Under fading, each bit's level as the bursts together decide it.
    const auto sent = member.fading
                          ? sent_energy(std::span<const ToneEnergies>(burst.bits.data(), n), mark,
                                        kFadingLevelSpan)
                          : std::vector<double>{};
    if (member.mode == Mode::Equalised) {
        if (member.fading && burst.equaliser_residual.size() >= n) {
            // The equaliser measures one noise for the whole burst. Where
            // the noise fades with the signal, what its model leaves of each
            // bit, as a line in the bit's level, shows the bits that see
            // more than that; their ratios are lowered (never raised: the
            // residuals are decision-directed, too small where it erred).
            const std::vector<double> residual(
                burst.equaliser_residual.begin(),
                burst.equaliser_residual.begin() + static_cast<std::ptrdiff_t>(n));
            const auto noise = noise_by_level(residual, sent).per_bit;
            for (std::size_t k = 0; k < n; ++k) {
                llr[k] *= std::min(1.0, burst.echo_noise / noise[k]);
            }
        }
        return llr;
    }
    const std::span<const double> level = member.fading
                                              ? std::span<const double>(sent)
                                              : std::span<const double>(member.level.data(), n);
    const std::span<const double> fading_level = member.fading ? level : std::span<const double>{};
    const auto first = smoothed_soft(std::span<const ToneEnergies>(burst.bits.data(), n), mark,
                                     fading_level, kSmoothingHalfWindow);
    const auto bits = retimed_bits(burst, mark, first.mark_reference, first.space_reference);
    const auto look = smoothed_soft(bits, mark, fading_level, kSmoothingHalfWindow);
    const double n0 = burst.stats.noise();
    const double eb = burst.stats.signal();
    if (member.fading) {
        // Under fading the noise each bit sees is what the references leave
        // there, as a straight line in the bit's level: steady noise, and a
        // part that follows the level (noise that fades with the signal, and
        // the small errors of the references, which count at a high SNR).
        const auto line = noise_by_level(look.residual, level);
        // Over steady noise, a part that follows the level beyond the small
        // errors of the references is echo or a phase they do not follow:
        // their ratios do not hold.
        if (line.steady > kSteadyNoise * n0 && line.share > kMaxLevelShare) {
            return llr;
        }
        const auto& noise = line.per_bit;
        std::vector<double> second(n);
        for (std::size_t k = 0; k < n; ++k) {
            double value = 2.0 * look.soft[k] / noise[k];
            const auto& e = bits[k];
            if ((value > 0.0) != (e.mark > e.space) && clear_bit(e, eb)) {
                value = BurstStats::llr(e, level[k], noise[k]);
            }
            second[k] = value;
        }
        return better_on_sure_bits(second, llr, others) ? second : llr;
    }
    // References that do not follow the burst leave much more than noise.
    if (look.noise > kMaxCoherentNoise * n0) {
        return llr;
    }
    double scale = 2.0 / std::max(n0, look.noise);
    // Where the other bursts are sure of a bit, its soft value shows the
    // signal and the noise as they are: for a Gaussian soft value x of mean
    // m and variance v on the side of the bit sent, the ratio is 2 m x / v.
    // Those bits are chosen without this burst's own noise, so the measure
    // is fair.
    const auto soft = sure_bits(look.soft, others);
    const bool measured =
        soft.count >= kMinCalibrationBits && soft.mean > 0.0 && soft.variance > 0.0;
    if (measured) {
        scale = 2.0 * soft.mean / soft.variance;
    }
    std::vector<double> second(n);
    for (std::size_t k = 0; k < n; ++k) {
        double value = scale * look.soft[k];
        const auto& e = bits[k];
        if ((value > 0.0) != (e.mark > e.space) && clear_bit(e, eb)) {
            // A clear bit against the references: the ratio without them.
            value = BurstStats::llr(e, member.level[k], n0);
        }
        second[k] = value;
    }
    // The look that tells the bits apart better on those bits (through an
    // echo the equaliser did not take up, the first ratios may).
    return measured && !better_on_sure_bits(second, llr, others) ? llr : second;
}

std::vector<double> MessageAssembler::refined(unsigned mask, std::size_t chars) const {
    std::vector<std::vector<double>> own(group_->members.size());
    auto sum = combined(mask, chars);
    for (std::size_t i = 0; i < group_->members.size(); ++i) {
        if (mask & (1U << i)) {
            const auto& llr = group_->members[i].llr;
            own[i].assign(llr.begin(), llr.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(llr.size(), sum.size())));
        }
    }
    const bool several = std::popcount(mask) > 1;
    std::vector<std::vector<double>*> in_mask;
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (mask & (1U << i)) {
            in_mask.push_back(&own[i]);
        }
    }
    auto total = [&]() {
        std::vector<double> t(sum.size(), 0.0);
        for (const auto* b : in_mask) {
            for (std::size_t k = 0; k < b->size() && k < t.size(); ++k) {
                t[k] += (*b)[k];
            }
        }
        return t;
    };
    leave_out_contradictions(in_mask);
    sum = total();
    for (int pass = 0; pass < kSecondLooks; ++pass) {
        for (std::size_t i = 0; i < group_->members.size(); ++i) {
            if (!(mask & (1U << i))) {
                continue;
            }
            std::vector<double> others;
            if (several) {
                others = sum;
                for (std::size_t k = 0; k < own[i].size(); ++k) {
                    others[k] -= own[i][k];
                }
            }
            own[i] = second_look(group_->members[i], sum, others);
        }
        leave_out_contradictions(in_mask);
        sum = total();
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
    if (!g.printed && index > 0 && burst->bytes() == kAlignBytes && align(index)) {
        for (std::size_t i = 0; i <= index; ++i) {
            refresh(g.members[i]);
        }
    }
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
    // since the sender may go on. The final "-" must be part of a burst
    // decided from: a byte of noise after a shorter header must not pass
    // for one. (Where this burst's last byte lies in a deep fade, an earlier
    // burst that was strong there carries it.)
    auto strong_through = [&](unsigned mask) {
        for (std::size_t i = 0; i < g.members.size(); ++i) {
            if ((mask & (1U << i)) && g.members[i].burst->strong_bytes >= burst->bytes()) {
                return true;
            }
        }
        return false;
    };
    // Candidates: all bursts so far, then the burst alone and with each
    // earlier one. A subset leaves evidence out, so it gets the strict bound.
    const unsigned self = 1U << index;
    const unsigned all = (1U << (index + 1)) - 1;
    if (!strong_through(all)) {
        return;
    }
    std::vector<unsigned> masks = {all};
    if (index > 0 && strong_through(self)) {
        masks.push_back(self);
    }
    for (std::size_t i = 0; i + 1 < index; ++i) {
        if (strong_through(self | (1U << i))) {
            masks.push_back(self | (1U << i));
        }
    }
    try_candidates(index, chars, kMaxSenderChars, masks);
}

bool MessageAssembler::align(std::size_t index) {
    auto& g = *group_;
    auto& newest = g.members[index];
    std::vector<double> earlier;
    for (std::size_t i = 0; i < index; ++i) {
        const auto& llr = g.members[i].llr;
        earlier.resize(std::max(earlier.size(), llr.size()), 0.0);
        for (std::size_t k = 0; k < llr.size(); ++k) {
            earlier[k] += llr[k];
        }
    }
    // How well the newest burst's bit k + shift agrees with the earlier
    // bursts' bit k, over the bits they share.
    const auto& own = newest.llr;
    auto agreement = [&](long shift) {
        double sum = 0.0;
        double bits = 0.0;
        for (std::size_t k = 0; k < earlier.size(); ++k) {
            const long at = static_cast<long>(k) + shift;
            if (k % 8 == 7 || at < 0 || at >= static_cast<long>(own.size())) {
                continue;
            }
            sum += std::tanh(0.5 * earlier[k]) * std::tanh(0.5 * own[static_cast<std::size_t>(at)]);
            bits += 1.0;
        }
        return std::pair{sum, bits};
    };
    constexpr long kShift = 16;
    const auto [same, bits] = agreement(0);
    long shift = 0;
    double best = same;
    for (long s : {kShift, -kShift}) {
        const auto [a, n] = agreement(s);
        if (n > 0.0 && a > best + kAlignLead * n && a > kAlignAgreement * n) {
            best = a;
            shift = s;
        }
    }
    if (shift == 0 || bits <= 0.0) {
        return false;
    }
    // Log-odds of a burst's first byte being "Z" (its sync two bytes early)
    // rather than the "-" every header has there.
    auto z_first = [](const std::vector<double>& llr) {
        double sum = 0.0;
        for (unsigned b = 0; b < 7 && b < llr.size(); ++b) {
            if ((('Z' ^ '-') >> b) & 1U) {
                sum += (('Z' >> b) & 1U) ? llr[b] : -llr[b];
            }
        }
        return sum;
    };
    // The newest burst is two bytes ahead of the earlier ones (shift > 0)
    // or behind them. With two or more earlier bursts they are right; with
    // one, the burst that starts with "Z" had its sync early, else the other
    // had it late.
    auto& first = g.members[0];
    if (shift > 0) {
        if (index >= 2 || z_first(own) > 0.0) {
            newest.burst->drop_front(2);
        } else {
            first.burst->pad_front(2);
        }
    } else {
        if (index >= 2 || z_first(first.llr) <= 0.0) {
            newest.burst->pad_front(2);
        } else {
            first.burst->drop_front(2);
        }
    }
    for (std::size_t i = 0; i <= index; ++i) {
        g.members[i].llr.clear();
    }
    if (on_diagnostic_) {
        on_diagnostic_(
            fmt::format("burst {} lined up with the earlier bursts ({} bits)", index + 1, shift));
    }
    return true;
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
        auto llr = combined(mask, chars);
        // The second look only where the list of locations may end here.
        if (plus_log_odds(llr, locations) > -kPlusMargin) {
            llr = refined(mask, chars);
        }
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
            g.best_text = candidate.text;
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
        best =
            fmt::format("{} ({:.2e} expected wrong characters, {})", printable(group_->best_text),
                        group_->best_expected, group_->best_valid ? "valid" : "invalid");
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
