#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "same/same_encoder.h"

namespace nimbuswatch::same {
namespace {

using test::decode;

constexpr int kRate = 22050;
const std::string kHeader = "ZCZC-WXR-SVR-020103-020209+0100-0451930-KXXX/NWS-";

std::vector<float> white_noise(double seconds, double rms, std::uint32_t seed) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
    add_white_noise(out, rms * rms, seed);
    return out;
}

// Chords of harmonic notes between 200 and 2500 Hz that change four times a
// second, under speech-like noise: the kind of audio a weather radio plays.
std::vector<float> music(double seconds, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> note(200.0, 2500.0);
    auto out = generate_voice(seconds, kRate, 0.3, seed);
    const std::size_t step = kRate / 4;
    double f[3] = {};
    for (std::size_t n = 0; n < out.size(); ++n) {
        if (n % step == 0) {
            for (auto& x : f) {
                x = note(rng);
            }
        }
        const double t = static_cast<double>(n) / kRate;
        double v = 0.0;
        for (double x : f) {
            for (int h = 1; h <= 3; ++h) {
                v += std::sin(2.0 * std::numbers::pi * x * h * t) / (3.0 * h);
            }
        }
        out[n] += static_cast<float>(0.25 * v);
    }
    return out;
}

std::vector<float> alert_with(double snr_db) {
    AlertOptions o;
    o.header = kHeader;
    o.tone_seconds = 1.0;
    o.voice_seconds = 1.0;
    o.snr_db = snr_db;
    return generate_alert(o);
}

TEST(FalseAlarm, NoiseAndProgrammeAudioPrintNothing) {
    struct Case {
        const char* name;
        std::vector<float> audio;
    };
    const Case cases[] = {
        {"silence", std::vector<float>(60 * kRate, 0.0f)},
        {"quiet white noise", white_noise(60, 0.001, 1)},
        {"loud white noise", white_noise(60, 0.3, 2)},
        {"clipped white noise",
         [] {
             auto a = white_noise(30, 2.0, 3);
             for (auto& v : a) {
                 v = std::clamp(v, -1.0f, 1.0f);
             }
             return a;
         }()},
        {"music and speech", music(120, 4)},
        {"DC offset", std::vector<float>(30 * kRate, 0.4f)},
        {"an alert buried at -12 dB", alert_with(-12.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode(c.audio, kRate);
        for (const auto& line : got.lines) {
            // The buried alert's own end-of-message may come through.
            EXPECT_TRUE(line == "NNNN" && std::string(c.name).starts_with("an alert")) << line;
        }
    }
}

// At the edge of the receiver's sensitivity a header may or may not come
// through, but nothing else may: many seeds, headers of several lengths, a
// sender shorter than eight characters.
struct EdgeCase {
    double snr_db;
    const char* header;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.snr_db << " dB, " << c.header;
}

class AtTheEdgeOfSensitivity : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(AtTheEdgeOfSensitivity, NoWrongHeaderOnAnySeed) {
    const std::string header = GetParam().header;
    int decoded = 0;
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        AlertOptions o;
        o.header = header;
        o.tone_seconds = 0.5;
        o.voice_seconds = 0.5;
        o.snr_db = GetParam().snr_db;
        o.seed = seed * 7919U;
        const auto got = decode(generate_alert(o), kRate);
        for (const auto& line : got.lines) {
            EXPECT_TRUE(line == header || line == "NNNN") << "seed " << o.seed << ": " << line;
        }
        decoded += got.count(header) > 0 ? 1 : 0;
    }
    // The table must reach into the region where decoding starts to fail,
    // or it shows nothing about the bound.
    EXPECT_LT(decoded, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, AtTheEdgeOfSensitivity,
    ::testing::Values(EdgeCase{-6.0, "ZCZC-WXR-TOR-020103+0030-1051700-KXXX/NWS-"},
                      EdgeCase{-6.5, "ZCZC-WXR-SVR-020103-020209-020091+0045-3650215-KLOX/NWS-"},
                      EdgeCase{-6.0, "ZCZC-WXR-RWT-020103+0030-1051700-K/NWS-"},
                      EdgeCase{-7.0,
                               "ZCZC-CIV-EVI-048453-048491-048001-048003-048005-048007+0600-"
                               "0010000-WXL58/NW-"}),
    [](const auto& param_info) {
        return "snr" + std::to_string(static_cast<int>(-10 * param_info.param.snr_db)) + "_" +
               std::to_string(param_info.index);
    });

TEST(FalseAlarm, TruncatedOrInvalidBurstsPrintNothing) {
    const auto burst = generate_burst(kHeader, kRate);
    const std::vector<float> truncated(burst.begin(),
                                       burst.begin() + static_cast<long>(burst.size() * 3 / 4));
    const auto invalid = generate_burst("ZCZC-WXR-SVR-02010A-020209+0100-0451930-KXXX/NWS-", kRate);
    const auto long_sender = generate_burst("ZCZC-WXR-SVR-020103+0100-0451930-KXXX/NWS1-", kRate);
    const auto digit_event = generate_burst("ZCZC-WXR-SV1-020103+0100-0451930-KXXX/NWS-", kRate);
    const auto seven_digits = generate_burst("ZCZC-WXR-SVR-0201033+0100-0451930-KXXX/NWS-", kRate);
    for (const auto* audio : {&truncated, &invalid, &long_sender, &digit_event, &seven_digits}) {
        std::vector<float> signal(kRate, 0.0f);
        for (int i = 0; i < 3; ++i) {
            signal.insert(signal.end(), audio->begin(), audio->end());
            signal.insert(signal.end(), kRate, 0.0f);
        }
        const auto got = decode(signal, kRate);
        EXPECT_TRUE(got.lines.empty()) << got.lines.front();
    }
}

TEST(FalseAlarm, NonFiniteAndHugeSamplesDoNotStopTheDecoder) {
    auto audio = alert_with(15.0);
    audio[100] = std::numeric_limits<float>::quiet_NaN();
    audio[200] = std::numeric_limits<float>::infinity();
    // Finite values so large that their energies overflow a float.
    for (std::size_t i = 300; i < 340; ++i) {
        audio[i] = (i % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::max();
    }
    const auto got = decode(audio, kRate);
    EXPECT_EQ(got.count(kHeader), 3);
    EXPECT_EQ(got.lines.size(), 6u);
}

TEST(FalseAlarm, ClippingAndDcOffsetDoNotCorruptAnAlert) {
    struct Case {
        const char* name;
        float gain;
        float offset;
    };
    const Case cases[] = {{"clipped 12 dB", 4.0f, 0.0f},
                          {"DC offset 0.4", 1.0f, 0.4f},
                          {"clipped with offset", 3.0f, -0.3f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = alert_with(15.0);
        for (auto& v : audio) {
            v = std::clamp(v * c.gain + c.offset, -1.0f, 1.0f);
        }
        const auto got = decode(audio, kRate);
        EXPECT_EQ(got.count(kHeader), 3);
        EXPECT_EQ(got.count("NNNN"), 3);
        EXPECT_EQ(got.lines.size(), 6u);
    }
}

}  // namespace
}  // namespace nimbuswatch::same
