#include "same/message_assembler.h"

#include <fmt/format.h>
#include <cmath>

#include "same/same_encoder.h"
#include "same/same_header.h"

namespace nimbuswatch::same {

namespace {

// A header burst that starts more than this many bits after the previous
// one ended belongs to a new transmission (bursts are one second apart).
constexpr std::uint64_t kGroupGapBits = static_cast<std::uint64_t>(3.0 * kBaud);
constexpr std::size_t kCombined = 3;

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
    for (std::size_t i = 0; i < group_->bursts.size(); ++i) {
        if (group_->bursts[i] == burst) {
            return i;
        }
    }
    return kCombined;  // a burst beyond the first three
}

void MessageAssembler::header_started(const std::shared_ptr<HeaderBurst>& burst) {
    if (!group_ || burst->start_bit > group_->last_activity + kGroupGapBits) {
        group_.emplace();
        for (auto& t : group_->texts) {
            t = "ZCZC";
        }
    }
    ++group_->total_bursts;
    group_->last_activity = burst->start_bit;
    if (group_->bursts.size() < kCombined) {
        group_->bursts.push_back(burst);
        group_->burst_printed.push_back(false);
        // Fresh texts for every mask that includes the new burst.
        const unsigned self = 1U << (group_->bursts.size() - 1);
        for (unsigned mask = 1; mask < 8; ++mask) {
            if (mask & self) {
                group_->texts[mask] = "ZCZC";
            }
        }
    }
}

MessageAssembler::Candidate MessageAssembler::evaluate(unsigned mask) const {
    // Ratios recomputed under each burst's statistics as they stand now.
    const std::size_t chars = group_->texts[mask].size() - 4;
    std::vector<double> sum(chars * 8, 0.0);
    for (std::size_t i = 0; i < group_->bursts.size(); ++i) {
        if (!(mask & (1U << i))) {
            continue;
        }
        const auto& burst = *group_->bursts[i];
        const std::size_t n = std::min(sum.size(), burst.bytes() * 8);
        for (std::size_t k = 0; k < n; ++k) {
            if (k % 8 != 7) {
                sum[k] += burst.stats.llr(burst.bits[k]);
            }
        }
    }
    Candidate result;
    result.text = "ZCZC";
    for (std::size_t c = 0; c < chars; ++c) {
        unsigned value = 0;
        for (int b = 0; b < 7; ++b) {
            const double l = sum[c * 8 + b];
            if (l > 0.0) {
                value |= 1U << b;
            }
            result.expected_errors += 1.0 / (1.0 + std::exp(std::abs(l)));
        }
        result.text += static_cast<char>(value);
    }
    return result;
}

void MessageAssembler::print(const std::string& text, std::size_t burst_index, unsigned mask,
                             double expected_errors) {
    on_message_(text);
    if (on_diagnostic_) {
        on_diagnostic_(
            fmt::format("message: {} (burst {}, from bursts mask {}, expected bit "
                        "errors {:.2e})",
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
    const std::size_t pos = burst->bytes() - 1;
    const unsigned self = index < kCombined ? 1U << index : 0U;

    if (index >= kCombined) {
        // Only compared with what has been printed.
        return;
    }
    for (unsigned mask = 1; mask < 8; ++mask) {
        if (!(mask & self) || (mask >> g.bursts.size()) != 0) {
            continue;
        }
        float llr[8] = {};
        for (std::size_t i = 0; i < g.bursts.size(); ++i) {
            if ((mask & (1U << i)) && g.bursts[i]->llr.size() >= (pos + 1) * 8) {
                for (int b = 0; b < 8; ++b) {
                    llr[b] += g.bursts[i]->llr[pos * 8 + static_cast<std::size_t>(b)];
                }
            }
        }
        g.texts[mask] += byte_from(llr);
    }
    if (g.burst_printed[index]) {
        return;
    }
    if (g.printed) {
        if (g.texts[self] == *g.printed) {
            g.burst_printed[index] = true;
            print(*g.printed, index, self, 0.0);
        }
        return;
    }
    // Candidates: the burst alone, with each earlier burst, all three.
    std::vector<unsigned> masks = {self};
    for (std::size_t i = 0; i < index; ++i) {
        masks.push_back(self | (1U << i));
    }
    if (index == 2) {
        masks.push_back(7U);
    }
    for (unsigned mask : masks) {
        const auto& text = g.texts[mask];
        const auto extent = header_extent(text);
        if (!extent || *extent != text.size()) {
            continue;
        }
        const auto candidate = evaluate(mask);
        const bool valid = is_valid_header(candidate.text);
        if (g.best_expected < 0.0 || candidate.expected_errors < g.best_expected) {
            g.best_expected = candidate.expected_errors;
            g.best_valid = valid;
        }
        if (candidate.expected_errors > kMaxExpectedBitErrors || !valid || !is_valid_header(candidate.text)) {
            continue;
        }
        g.printed = candidate.text;
        g.burst_printed[index] = true;
        print(candidate.text, index, mask, candidate.expected_errors);
        return;
    }
}

void MessageAssembler::header_ended(const std::shared_ptr<HeaderBurst>& burst) {
    if (!group_) {
        return;
    }
    group_->last_activity = bits_;
    if (!on_diagnostic_) {
        return;
    }
    const std::size_t index = index_of(burst);
    std::string text = "ZCZC";
    for (std::size_t c = 0; c < burst->bytes(); ++c) {
        text += byte_from(&burst->llr[c * 8]);
    }
    if (auto extent = header_extent(text)) {
        text.resize(*extent);
    }
    std::string best = "none complete";
    if (group_->best_expected >= 0.0) {
        best = fmt::format("{:.2e} expected bit errors, {}", group_->best_expected,
                           group_->best_valid ? "valid" : "invalid");
    }
    on_diagnostic_(fmt::format(
        "decoded burst {} of transmission: {} ({} bytes, Eb/N0 {:.1f} dB, best candidate: {})",
        index < kCombined ? index + 1 : group_->total_bursts, printable(text),
        burst->bytes() + 4,
        10.0 * std::log10(burst->stats.signal() / burst->stats.noise() + 1e-30), best));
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
