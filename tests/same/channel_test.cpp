// The generator's receiver channel, and the receiver through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "same/same_encoder.h"

namespace nimbuswatch::same {
namespace {

using test::decode;

constexpr int kRate = 22050;
const std::string kHeader = "ZCZC-WXR-TOR-020103-020209-020091+0045-3650215-KXXX/NWS-";

std::vector<float> sine(double hz, double seconds, double amplitude = 0.5) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / kRate));
    }
    return out;
}

double rms(const std::vector<float>& x, std::size_t from) {
    double sum = 0.0;
    for (std::size_t n = from; n < x.size(); ++n) {
        sum += static_cast<double>(x[n]) * x[n];
    }
    return std::sqrt(sum / static_cast<double>(x.size() - from));
}

TEST(ChannelModel, EchoesAddDelayedCopies) {
    std::vector<float> impulse(2000, 0.0f);
    impulse[10] = 1.0f;
    ChannelOptions channel;
    channel.echoes = {{2.0, 0.6}, {5.0, -0.3}};
    apply_channel(impulse, channel, kRate, 1);
    const auto at = [](double ms) { return 10 + static_cast<std::size_t>(ms * 1e-3 * kRate); };
    EXPECT_FLOAT_EQ(impulse[10], 1.0f);
    // 2 ms and 5 ms fall between samples: the echo is split over two.
    EXPECT_NEAR(impulse[at(2.0)] + impulse[at(2.0) + 1], 0.6, 1e-6);
    EXPECT_NEAR(impulse[at(5.0)] + impulse[at(5.0) + 1], -0.3, 1e-6);
    double rest = 0.0;
    for (float v : impulse) {
        rest += std::abs(v);
    }
    EXPECT_NEAR(rest, 1.9, 1e-5);
}

TEST(ChannelModel, FadingSwingsTheLevelByItsDepth) {
    for (const auto fading : {Fading::Sine, Fading::Random}) {
        SCOPED_TRACE(static_cast<int>(fading));
        std::vector<float> ones(10 * kRate, 1.0f);
        ChannelOptions channel;
        channel.fading = fading;
        channel.fading_hz = 2.0;
        channel.fading_depth = 0.9;
        apply_channel(ones, channel, kRate, 3);
        const auto [lo, hi] = std::minmax_element(ones.begin(), ones.end());
        EXPECT_GE(*lo, 0.1f - 1e-4f);
        EXPECT_LE(*hi, 1.0f + 1e-6f);
        // Deep fades and full level both occur within ten seconds.
        EXPECT_LT(*lo, 0.15f);
        EXPECT_GT(*hi, 0.95f);
    }
}

// With the noise before the fading, the noise fades with the signal (as
// where the receiver's audio stages change the level); else it stays.
TEST(ChannelModel, NoiseBeforeTheFadingFadesWithIt) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        AlertOptions o;
        o.header = "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS-";
        o.channel.fading = Fading::Sine;
        o.channel.fading_hz = 0.5;
        o.channel.fading_depth = 0.9;
        o.channel.noise_before_fading = before;
        const auto clean = generate_alert(o);
        o.snr_db = 0.0;
        const auto noisy = generate_alert(o);
        ASSERT_EQ(clean.size(), noisy.size());
        // The noise's power over each tenth of a second.
        const std::size_t window = kRate / 10;
        std::vector<double> power;
        for (std::size_t from = 0; from + window <= clean.size(); from += window) {
            double sum = 0.0;
            for (std::size_t n = from; n < from + window; ++n) {
                sum += (noisy[n] - clean[n]) * (noisy[n] - clean[n]);
            }
            power.push_back(sum / window);
        }
        const auto [lo, hi] = std::minmax_element(power.begin(), power.end());
        // 90 % fading: the level falls to a tenth, the power to a hundredth.
        if (before) {
            EXPECT_LT(*lo / *hi, 0.03);
        } else {
            EXPECT_GT(*lo / *hi, 0.7);
        }
    }
}

struct FilterCase {
    const char* name;
    ChannelOptions channel;
    double hz;
    double min_gain;
    double max_gain;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ChannelFilters, PassOrStopWhatTheyShould) {
    const auto& c = GetParam();
    auto x = sine(c.hz, 1.0);
    apply_channel(x, c.channel, kRate, 1);
    const double gain = rms(x, kRate / 2) / (0.5 / std::numbers::sqrt2);
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
}

ChannelOptions with(double highpass, double lowpass, double deemphasis, double agc) {
    ChannelOptions c;
    c.highpass_hz = highpass;
    c.lowpass_hz = lowpass;
    c.deemphasis_us = deemphasis;
    c.agc_seconds = agc;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, ChannelFilters,
    ::testing::Values(FilterCase{"lowpass_pass", with(0, 2400, 0, 0), 500.0, 0.98, 1.01},
                      FilterCase{"lowpass_stop", with(0, 2400, 0, 0), 9600.0, 0.0, 0.1},
                      FilterCase{"highpass_pass", with(1000, 0, 0, 0), 5000.0, 0.98, 1.01},
                      FilterCase{"highpass_stop", with(1000, 0, 0, 0), 100.0, 0.0, 0.02},
                      FilterCase{"bandpass_mid", with(300, 3000, 0, 0), 1800.0, 0.9, 1.01},
                      // 75 us: -3 dB at 2122 Hz.
                      FilterCase{"deemphasis_low", with(0, 0, 75, 0), 100.0, 0.99, 1.01},
                      FilterCase{"deemphasis_corner", with(0, 0, 75, 0), 2122.0, 0.6, 0.8}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChannelModel, AgcBringsAQuietSignalUp) {
    auto x = sine(1000.0, 3.0, 0.05);
    apply_channel(x, with(0, 0, 0, 0.5), kRate, 1);
    const double level = rms(x, 2 * kRate);
    EXPECT_GT(level, 0.2);
    EXPECT_LT(level, 0.5);
}

// Round trips through receiver channels the decoder takes in full.
struct RoundTripCase {
    const char* name;
    ChannelOptions channel;
    double snr_db;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name << " at " << c.snr_db << " dB";
}

class ThroughTheChannel : public ::testing::TestWithParam<RoundTripCase> {};

AlertOptions alert(const RoundTripCase& c, std::uint32_t seed) {
    AlertOptions o;
    o.header = kHeader;
    o.tone_seconds = 1.0;
    o.voice_seconds = 1.0;
    o.channel = c.channel;
    o.snr_db = c.snr_db;
    o.seed = seed;
    return o;
}

TEST_P(ThroughTheChannel, DecodesExactly) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        const auto got = decode(generate_alert(alert(GetParam(), seed)), kRate);
        EXPECT_GE(got.count(kHeader), 1);
        EXPECT_EQ(got.others(kHeader), std::vector<std::string>{});
        EXPECT_EQ(got.count("NNNN"), 3);
    }
}

ChannelOptions fading(Fading kind, double hz, double depth, std::vector<Echo> list = {}) {
    ChannelOptions c;
    c.fading = kind;
    c.fading_hz = hz;
    c.fading_depth = depth;
    c.echoes = std::move(list);
    return c;
}

// Fading in the receiver's audio stages: the noise fades with the signal.
ChannelOptions audio_fading(double hz, double depth, std::vector<Echo> list = {}) {
    auto c = fading(Fading::Sine, hz, depth, std::move(list));
    c.noise_before_fading = true;
    return c;
}

ChannelOptions echoes(std::vector<Echo> list, ChannelOptions c = {}) {
    c.echoes = std::move(list);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ThroughTheChannel,
    ::testing::Values(
        RoundTripCase{"bandpass_10dB", with(300, 3000, 0, 0), 10.0},
        RoundTripCase{"bandpass_3dB", with(300, 3000, 0, 0), 3.0},
        RoundTripCase{"lowpass2400_3dB", with(0, 2400, 0, 0), 3.0},
        RoundTripCase{"highpass1000_3dB", with(1000, 0, 0, 0), 3.0},
        RoundTripCase{"deemphasis_3dB", with(0, 0, 75, 0), 3.0},
        RoundTripCase{"agc_3dB", with(0, 0, 0, 0.5), 3.0},
        RoundTripCase{"echo1ms_10dB", echoes({{1.0, 0.6}}), 10.0},
        RoundTripCase{"echo1ms_3dB", echoes({{1.0, 0.6}}), 3.0},
        RoundTripCase{"echo3ms_10dB", echoes({{3.0, 0.6}}), 10.0},
        RoundTripCase{"echo3ms_3dB", echoes({{3.0, 0.6}}), 3.0},
        RoundTripCase{"echo10ms_10dB", echoes({{10.0, 0.6}}), 10.0},
        RoundTripCase{"echo10ms_3dB", echoes({{10.0, 0.6}}), 3.0},
        RoundTripCase{"two_echoes_10dB", echoes({{2.0, 0.5}, {5.0, 0.3}}), 10.0},
        RoundTripCase{"two_echoes_3dB", echoes({{2.0, 0.5}, {5.0, 0.3}}), 3.0},
        RoundTripCase{"bandpass_echo3ms_10dB", echoes({{3.0, 0.5}}, with(300, 3000, 0, 0)), 10.0},
        RoundTripCase{"bandpass_echo3ms_3dB", echoes({{3.0, 0.5}}, with(300, 3000, 0, 0)), 3.0},
        RoundTripCase{"sine_fade_90pct_0_5Hz_10dB", fading(Fading::Sine, 0.5, 0.9), 10.0},
        RoundTripCase{"sine_fade_90pct_2Hz_10dB", fading(Fading::Sine, 2.0, 0.9), 10.0},
        RoundTripCase{"sine_fade_90pct_10Hz_10dB", fading(Fading::Sine, 10.0, 0.9), 10.0},
        RoundTripCase{"random_fade_90pct_3Hz_10dB", fading(Fading::Random, 3.0, 0.9), 10.0},
        RoundTripCase{"sine_fade_75pct_0_5Hz_3dB", fading(Fading::Sine, 0.5, 0.75), 3.0},
        RoundTripCase{"sine_fade_75pct_2Hz_3dB", fading(Fading::Sine, 2.0, 0.75), 3.0},
        RoundTripCase{"sine_fade_75pct_10Hz_3dB", fading(Fading::Sine, 10.0, 0.75), 3.0},
        RoundTripCase{"random_fade_75pct_3Hz_3dB", fading(Fading::Random, 3.0, 0.75), 3.0},
        RoundTripCase{"fade_and_echo_10dB", fading(Fading::Sine, 2.0, 0.75, {{2.0, 0.4}}), 10.0},
        RoundTripCase{"audio_fade_80pct_4Hz_0dB", audio_fading(4.0, 0.8), 0.0},
        RoundTripCase{"audio_fade_90pct_10Hz_0dB", audio_fading(10.0, 0.9), 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Where the channel is too hard to decode every time, what is printed must
// still be right: the confidence bound must hold on a bad channel too.
class HardChannel : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(HardChannel, PrintsNoWrongHeader) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        const auto got = decode(generate_alert(alert(GetParam(), seed)), kRate);
        EXPECT_EQ(got.others(kHeader), std::vector<std::string>{});
        EXPECT_LE(got.count(kHeader), 3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, HardChannel,
    ::testing::Values(
        RoundTripCase{"sine_fade_90pct_0_5Hz_3dB", fading(Fading::Sine, 0.5, 0.9), 3.0},
        RoundTripCase{"sine_fade_90pct_2Hz_3dB", fading(Fading::Sine, 2.0, 0.9), 3.0},
        RoundTripCase{"sine_fade_90pct_10Hz_3dB", fading(Fading::Sine, 10.0, 0.9), 3.0},
        RoundTripCase{"sine_fade_90pct_2Hz_0dB", fading(Fading::Sine, 2.0, 0.9), 0.0},
        RoundTripCase{"random_fade_90pct_3Hz_3dB", fading(Fading::Random, 3.0, 0.9), 3.0},
        RoundTripCase{"random_fade_90pct_3Hz_0dB", fading(Fading::Random, 3.0, 0.9), 0.0},
        RoundTripCase{"echo1ms_0dB", echoes({{1.0, 0.6}}), 0.0},
        RoundTripCase{"echo3ms_0dB", echoes({{3.0, 0.6}}), 0.0},
        RoundTripCase{"bandpass_echo3ms_0dB", echoes({{3.0, 0.5}}, with(300, 3000, 0, 0)), 0.0},
        RoundTripCase{"two_echoes_0dB", echoes({{2.0, 0.5}, {5.0, 0.3}}), 0.0},
        // The noise fades with the signal: each bit's ratio must follow the
        // noise it sees, or the loud bits are too certain.
        RoundTripCase{"audio_fade_90pct_2Hz_minus4dB", audio_fading(2.0, 0.9), -4.0},
        RoundTripCase{"audio_fade_90pct_2Hz_echo_0dB", audio_fading(2.0, 0.9, {{2.0, 0.4}}), 0.0},
        RoundTripCase{"audio_fade_90pct_10Hz_echo_minus3dB", audio_fading(10.0, 0.9, {{2.0, 0.4}}),
                      -3.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nimbuswatch::same
