#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "same/same_encoder.h"

namespace nimbuswatch::same {
namespace {

// Bits recovered from a noise-free burst by comparing the mark and space
// correlations over each bit period.
std::vector<int> bits_of(const std::vector<float>& burst, int rate, double baud) {
    std::vector<int> bits;
    const double per_bit = rate / baud;
    for (double start = 0.0; start + per_bit <= static_cast<double>(burst.size()) + 1e-6;
         start += per_bit) {
        double power[2] = {};
        for (int tone = 0; tone < 2; ++tone) {
            const double f = tone == 1 ? kMarkHz : kSpaceHz;
            double re = 0.0;
            double im = 0.0;
            for (auto n = static_cast<std::size_t>(start);
                 n < static_cast<std::size_t>(start + per_bit); ++n) {
                const double w = 2.0 * std::numbers::pi * f * static_cast<double>(n) / rate;
                re += burst[n] * std::cos(w);
                im += burst[n] * std::sin(w);
            }
            power[tone] = re * re + im * im;
        }
        bits.push_back(power[1] > power[0] ? 1 : 0);
    }
    return bits;
}

TEST(Encoder, BurstIsPreambleThenTextLeastSignificantBitFirst) {
    for (int rate : {8000, 22050, 48000}) {
        SCOPED_TRACE(rate);
        const std::string text = "ZC";
        const auto burst = generate_burst(text, rate);
        EXPECT_NEAR(static_cast<double>(burst.size()), 18 * 8 * rate / kBaud, 1.0);
        const auto bits = bits_of(burst, rate, kBaud);
        ASSERT_EQ(bits.size(), 18u * 8u);
        std::vector<unsigned char> bytes(16, kPreambleByte);
        bytes.push_back('Z');
        bytes.push_back('C');
        for (std::size_t i = 0; i < bits.size(); ++i) {
            ASSERT_EQ(bits[i], (bytes[i / 8] >> (i % 8)) & 1) << "bit " << i;
        }
    }
}

TEST(Encoder, BaudErrorStretchesTheBurst) {
    const auto nominal = generate_burst("NNNN", 22050);
    const auto fast = generate_burst("NNNN", 22050, 0.5, 0.0, 0.03);
    EXPECT_NEAR(static_cast<double>(nominal.size()) / fast.size(), 1.03, 0.002);
}

TEST(Encoder, AlertLayoutFollowsTheBroadcastTiming) {
    AlertOptions o;
    o.header = "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-";
    AlertLayout layout;
    const auto audio = generate_alert(o, &layout);
    ASSERT_EQ(layout.header_bursts.size(), 3u);
    ASSERT_EQ(layout.eom_bursts.size(), 3u);
    EXPECT_EQ(layout.header_bursts[0].begin, 22050u);  // one second of lead silence
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(layout.header_bursts[i].begin - layout.header_bursts[i - 1].end, 22050u);
        EXPECT_EQ(layout.eom_bursts[i].begin - layout.eom_bursts[i - 1].end, 22050u);
    }
    EXPECT_EQ(layout.tone.end - layout.tone.begin, 8u * 22050u);
    EXPECT_EQ(layout.voice.end - layout.voice.begin, 5u * 22050u);
    EXPECT_EQ(audio.size() - layout.eom_bursts[2].end, 22050u);
    float peak = 0.0f;
    for (float v : audio) {
        peak = std::max(peak, std::abs(v));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(Encoder, SnrIsBurstPowerOverFullBandNoiseVariance) {
    AlertOptions o;
    o.header = "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-";
    o.tone = AttentionTone::None;
    o.voice_seconds = 0.0;
    AlertLayout layout;
    const auto clean = generate_alert(o, &layout);
    o.snr_db = -3.0;
    const auto noisy = generate_alert(o);
    ASSERT_EQ(clean.size(), noisy.size());
    double burst_power = 0.0;
    std::size_t burst_samples = 0;
    for (const auto& span : layout.header_bursts) {
        for (std::size_t n = span.begin; n < span.end; ++n) {
            burst_power += clean[n] * clean[n];
        }
        burst_samples += span.end - span.begin;
    }
    burst_power /= static_cast<double>(burst_samples);
    EXPECT_NEAR(burst_power, 0.125, 0.002);  // 0.5^2 / 2
    double noise = 0.0;
    for (std::size_t n = 0; n < clean.size(); ++n) {
        const double d = noisy[n] - clean[n];
        noise += d * d;
    }
    noise /= static_cast<double>(clean.size());
    EXPECT_NEAR(10.0 * std::log10(burst_power / noise), -3.0, 0.05);
}

TEST(Encoder, Pcm16RoundsAndClips) {
    const auto pcm = to_pcm16({0.0f, 0.5f, -1.0f, 1.0f, 1.5f, -2.0f});
    const std::vector<std::int16_t> expected = {0, 16384, -32767, 32767, 32767, -32768};
    EXPECT_EQ(pcm, expected);
}

TEST(Encoder, RejectsRatesOutsideTheRange) {
    EXPECT_THROW(generate_burst("NNNN", 7999), std::invalid_argument);
    EXPECT_THROW(generate_burst("NNNN", 192001), std::invalid_argument);
}

}  // namespace
}  // namespace nimbuswatch::same
