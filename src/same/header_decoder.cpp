#include "same/header_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace nimbuswatch::same {

namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSender = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/- ";
constexpr std::string_view kSenderRare = "abcdefghijklmnopqrstuvwxyz.";

// Lower case (in the originator and sender) and "." (in the sender) are
// well-formed but rare on the air: a priori each is this much less likely
// than a character of the usual set. A weak bit 5 then does not make every
// capital doubtful, while a clearly received lower-case letter still wins.
constexpr double kRarePrior = 1e-2;

// Log-likelihood (up to a constant) of byte c under the 7 ratios.
double log_likelihood(const double* llr, unsigned char c) {
    double sum = 0.0;
    for (int b = 0; b < 7; ++b) {
        sum += ((c >> b) & 1U) ? 0.5 * llr[b] : -0.5 * llr[b];
    }
    return sum;
}

// Probability that any byte but c was sent.
double fixed_error(const double* llr, unsigned char c) {
    double log_p = 0.0;
    for (int b = 0; b < 7; ++b) {
        const double x = ((c >> b) & 1U) ? llr[b] : -llr[b];
        log_p -= std::log1p(std::exp(-x));
    }
    return -std::expm1(log_p);
}

// The received byte must look like a member of the class: when all members
// together are less likely than this, against any byte at all, the position
// counts as one sure error (the text sent was not valid there).
constexpr double kMinClassProbability = 1e-3;

void decode_class(const double* llr, std::string_view alphabet, std::string_view rare,
                  std::string& text, double& errors) {
    double best = -1e300;
    char choice = alphabet[0];
    std::array<double, 128> ll{};
    const std::size_t members = alphabet.size() + rare.size();
    const double log_rare = std::log(kRarePrior);
    for (std::size_t i = 0; i < members; ++i) {
        const bool common = i < alphabet.size();
        const char c = common ? alphabet[i] : rare[i - alphabet.size()];
        ll[i] = log_likelihood(llr, static_cast<unsigned char>(c)) + (common ? 0.0 : log_rare);
        if (ll[i] > best) {
            best = ll[i];
            choice = c;
        }
    }
    double total = 0.0;
    for (std::size_t i = 0; i < members; ++i) {
        total += std::exp(ll[i] - best);
    }
    text += choice;
    errors += 1.0 - 1.0 / total;
    // log P(best | any byte) = best - log(sum over all bytes) where the sum
    // over all 128 bytes factors into the seven bits.
    double log_all = 0.0;
    for (int b = 0; b < 7; ++b) {
        const double half = 0.5 * std::abs(llr[b]);
        log_all += half + std::log1p(std::exp(-2.0 * half));
    }
    if (best + std::log(total) - log_all < std::log(kMinClassProbability)) {
        errors += 1.0;
    }
}

}  // namespace

double plus_log_odds(std::span<const double> llr, int locations) {
    const std::size_t pos = header_chars(locations) - 23 - 4;
    if (llr.size() < (pos + 1) * 8) {
        return -1e300;
    }
    const double* c = &llr[pos * 8];
    return log_likelihood(c, '+') - log_likelihood(c, '-');
}

HeaderCandidate decode_header(std::span<const double> llr, int locations,
                              std::size_t sender_chars) {
    HeaderCandidate result;
    const std::size_t chars = header_chars(locations, sender_chars);
    if (locations < 1 || sender_chars < 1 || sender_chars > 8 || llr.size() < (chars - 4) * 8) {
        result.expected_errors = 1e300;
        return result;
    }
    result.text = "ZCZC";
    result.text.reserve(chars);
    std::size_t pos = 0;  // character index after "ZCZC"
    auto fixed = [&](char c) {
        result.text += c;
        result.expected_errors += fixed_error(&llr[pos * 8], static_cast<unsigned char>(c));
        ++pos;
    };
    auto cls = [&](std::string_view alphabet, int count, std::string_view rare = {}) {
        for (int i = 0; i < count; ++i) {
            decode_class(&llr[pos * 8], alphabet, rare, result.text, result.expected_errors);
            ++pos;
        }
    };
    fixed('-');
    cls(kUpper, 3, kLower);
    fixed('-');
    cls(kUpper, 3);
    fixed('-');
    for (int m = 0; m < locations; ++m) {
        cls(kDigits, 6);
        fixed(m + 1 < locations ? '-' : '+');
    }
    cls(kDigits, 4);
    fixed('-');
    cls(kDigits, 7);
    fixed('-');
    cls(kSender, static_cast<int>(sender_chars), kSenderRare);
    fixed('-');
    return result;
}

}  // namespace nimbuswatch::same
