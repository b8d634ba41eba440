#pragma once
// Decodes a SAME header from per-bit log-likelihood ratios under the header
// syntax: for an assumed number of location codes, every character position
// has a known class (a fixed separator, a capital letter, a digit, a sender
// character), and each character is the most likely member of its class.
// The expected number of wrong characters is the sum, over positions, of the
// posterior probability that the chosen character is not the one sent; a
// fixed character counts the probability of any other byte.

#include <cstddef>
#include <span>
#include <string>

namespace nimbuswatch::same {

struct HeaderCandidate {
    std::string text;
    double expected_errors = 0.0;
};

// Characters of a header with this many location codes and sender
// characters ("ZCZC" included).
constexpr std::size_t header_chars(int locations, std::size_t sender_chars = 8) {
    return 27 + 7 * static_cast<std::size_t>(locations) + sender_chars;
}

// llr: 8 ratios (mark over space, in time order, least significant bit
// first; the eighth is ignored) per character after "ZCZC", at least
// header_chars(locations, sender_chars) - 4 characters of them.
HeaderCandidate decode_header(std::span<const double> llr, int locations,
                              std::size_t sender_chars = 8);

// Log-odds that the character closing the location list is "+", not "-".
double plus_log_odds(std::span<const double> llr, int locations);

}  // namespace nimbuswatch::same
