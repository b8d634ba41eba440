#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "same/header_decoder.h"

namespace nimbuswatch::same {
namespace {

// Ratios of strength `strength` that spell text (after "ZCZC").
std::vector<double> ratios_for(const std::string& text, double strength) {
    std::vector<double> llr;
    for (std::size_t i = 4; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        for (int b = 0; b < 8; ++b) {
            llr.push_back(((c >> b) & 1U) ? strength : -strength);
        }
    }
    return llr;
}

const std::string kHeader = "ZCZC-WXR-RWT-020103-020209+0030-1051700-KXXX/NWS-";

TEST(HeaderDecoder, StrongRatiosGiveTheTextWithNoDoubt) {
    const auto candidate = decode_header(ratios_for(kHeader, 30.0), 2);
    EXPECT_EQ(candidate.text, kHeader);
    EXPECT_LT(candidate.expected_errors, 1e-9);
    EXPECT_GT(plus_log_odds(ratios_for(kHeader, 30.0), 2), 0.0);
    EXPECT_LT(plus_log_odds(ratios_for(kHeader, 30.0), 1), 0.0);  // "-" after one code
}

TEST(HeaderDecoder, AFlipThatLeavesTheClassIsUndoneByItsWeakBit) {
    // '8' (0x38) read as ':' (0x3A) through a weakly wrong bit 1: ':' is no
    // digit, and '8' is the digit that needs only the weak bit changed.
    std::string text = kHeader;
    const std::size_t at = text.find("020209");
    text[at] = '8';
    auto llr = ratios_for(text, 12.0);
    llr[(at - 4) * 8 + 1] = 0.5;
    const auto candidate = decode_header(llr, 2);
    EXPECT_EQ(candidate.text, text);
    EXPECT_LT(candidate.expected_errors, 0.01);
}

TEST(HeaderDecoder, AWeakBitInsideTheClassCountsAsDoubt) {
    auto llr = ratios_for(kHeader, 12.0);
    // Bit 0 of the last digit of the first code: 3 <-> 2 are both digits.
    const std::size_t pos = kHeader.find("020103") + 5 - 4;
    llr[pos * 8] = 0.2;
    const auto candidate = decode_header(llr, 2);
    EXPECT_EQ(candidate.text, kHeader);
    EXPECT_GT(candidate.expected_errors, 0.3);
}

TEST(HeaderDecoder, AWeakSeparatorCountsAsDoubt) {
    auto llr = ratios_for(kHeader, 12.0);
    const std::size_t pos = kHeader.find("+0030") - 4;
    for (int b = 0; b < 7; ++b) {
        llr[pos * 8 + static_cast<std::size_t>(b)] *= 0.05;
    }
    EXPECT_GT(decode_header(llr, 2).expected_errors, 0.5);
}

TEST(HeaderDecoder, TooFewRatiosAreNoCandidate) {
    const auto llr = ratios_for(kHeader, 30.0);
    EXPECT_GT(decode_header(llr, 3).expected_errors, 1e6);
    EXPECT_GT(decode_header(llr, 0).expected_errors, 1e6);
}

}  // namespace
}  // namespace nimbuswatch::same
