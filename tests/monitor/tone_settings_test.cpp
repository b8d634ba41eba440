// Each [tone] setting reaches the attention-tone detector with its meaning:
// a value that must block or allow a standard 1050 Hz tone, fed through the
// coordinator on its manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>

#include "monitor_fakes.h"
#include "util/one_shot_timer.h"

namespace nimbuswatch::monitor {
namespace {

using testing::CoordinatorTest;

constexpr int kRate = 22050;
constexpr std::size_t kBlock = 512;  // one analysis frame per block once the buffer is full
// The clock moves on by an exact binary fraction per block, so run lengths
// are exact and the minimum duration can be met to the last bit.
constexpr auto kBlockTime = std::chrono::milliseconds(125);

struct ToneCase {
    const char* name;
    // The settings of the row (the rest keep their defaults).
    std::optional<double> threshold;
    std::optional<double> min_duration;
    std::optional<double> tolerance_hz;
    std::optional<double> snr_threshold;
    std::optional<double> prominence_threshold;
    std::optional<int> smooth_frames;
    // The audio: a 0.5-peak sine at `freq`, with white noise of this standard
    // deviation, the sign flipped every `flip_every` blocks (0: never).
    double freq;
    double noise;
    int flip_every;
    // Expected: the duration logged when the tone fires, or none.
    const char* fires_with;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.name;
}

class ToneSettingsTest : public CoordinatorTest, public ::testing::WithParamInterface<ToneCase> {};

// Measured with the 2048-point frames at 22050 Hz: the clean 1050 Hz tone has
// a normalised Goertzel energy of about 1024, a prominence of about 416 and
// an SNR (peak over median bin) far above 1000; with noise of deviation 0.3
// the prominence is about 28 and the SNR about 31.
TEST_P(ToneSettingsTest, ReachesTheDetectorWithItsMeaning) {
    const auto& c = GetParam();
    config.sample_rate = kRate;
    config.tone_enabled = true;
    if (c.threshold)
        config.tone_threshold = *c.threshold;
    if (c.min_duration)
        config.tone_min_duration = *c.min_duration;
    if (c.tolerance_hz)
        config.tone_tolerance_hz = *c.tolerance_hz;
    if (c.snr_threshold)
        config.tone_snr_threshold = *c.snr_threshold;
    if (c.prominence_threshold)
        config.tone_prominence_threshold = *c.prominence_threshold;
    if (c.smooth_frames)
        config.tone_smooth_frames = *c.smooth_frames;
    auto& r = build();

    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, c.noise > 0 ? c.noise : 1.0);
    std::vector<float> block(kBlock);
    std::size_t n = 0;
    // 8 s on the clock (64 blocks); a run over all of it lasts 7.5 s, as the
    // first frame completes with the fourth block.
    for (int b = 0; b < 64; ++b) {
        const bool flipped = c.flip_every > 0 && (b / c.flip_every) % 2 == 1;
        for (auto& x : block) {
            double s =
                0.5 * std::sin(2.0 * std::numbers::pi * c.freq * static_cast<double>(n++) / kRate);
            if (flipped)
                s = -s;
            if (c.noise > 0)
                s += noise(rng);
            x = static_cast<float>(s);
        }
        r._audio_callback(block, 0);
        clock.advance(kBlockTime);
    }

    std::vector<std::string> detections;
    for (const auto& m : messages()) {
        if (m.rfind("INFO 1050Hz attention tone detected", 0) == 0) {
            detections.push_back(m);
        }
    }
    if (c.fires_with == nullptr) {
        EXPECT_TRUE(detections.empty()) << detections.front();
    } else {
        EXPECT_EQ(detections, std::vector<std::string>{
                                  std::string("INFO 1050Hz attention tone detected (duration: ") +
                                  c.fires_with + "s)"});
    }
    r.stop();
    util::OneShotTimer::wait_for_all_pending();
}

// A setting the row leaves at its default.
constexpr std::nullopt_t kKeep = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Settings, ToneSettingsTest,
    ::testing::Values(
        // name, threshold, min_duration, tolerance_hz, snr, prominence, smooth,
        // freq, noise, flip_every, fires_with
        ToneCase{"Defaults", kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0, 0, "4.00"},
        // threshold: the normalised Goertzel energy a frame must exceed.
        ToneCase{"ThresholdAboveTheToneBlocks", 2000.0, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0,
                 0, nullptr},
        ToneCase{"ThresholdBelowTheToneAllows", 900.0, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0,
                 0, "4.00"},
        // min_duration: a run of exactly that length fires, with that length.
        ToneCase{"MinDurationReachedExactly", kKeep, 2.5, kKeep, kKeep, kKeep, kKeep, 1050, 0, 0,
                 "2.50"},
        ToneCase{"MinDurationLongerThanTheRun", kKeep, 7.625, kKeep, kKeep, kKeep, kKeep, 1050, 0,
                 0, nullptr},
        // tolerance_hz: how far from 1050 Hz the peak may lie.
        ToneCase{"ToleranceTooNarrowForTheBinBlocks", kKeep, kKeep, 5.0, kKeep, kKeep, kKeep, 1050,
                 0, 0, nullptr},
        ToneCase{"ToleranceWideEnoughFor1070Hz", kKeep, kKeep, 30.0, kKeep, kKeep, kKeep, 1070, 0,
                 0, "4.00"},
        ToneCase{"ToleranceTooNarrowFor1070Hz", kKeep, kKeep, 15.0, kKeep, kKeep, kKeep, 1070, 0, 0,
                 nullptr},
        // snr_threshold and prominence_threshold each apply to their own
        // measure: a clean tone has a far higher SNR than prominence.
        ToneCase{"HighSnrThresholdTheToneMeets", kKeep, kKeep, kKeep, 1000.0, 5.0, kKeep, 1050, 0,
                 0, "4.00"},
        ToneCase{"HighProminenceThresholdBlocks", kKeep, kKeep, kKeep, 10.0, 1000.0, kKeep, 1050, 0,
                 0, nullptr},
        // A noisy tone: SNR passes, prominence fails (and the reverse).
        ToneCase{"NoisyToneProminenceFails", kKeep, kKeep, kKeep, 10.0, 60.0, kKeep, 1050, 0.3, 0,
                 nullptr},
        ToneCase{"NoisyToneSnrFails", kKeep, kKeep, kKeep, 60.0, 10.0, kKeep, 1050, 0.3, 0,
                 nullptr},
        ToneCase{"NoisyToneBothPass", kKeep, kKeep, kKeep, 10.0, 10.0, kKeep, 1050, 0.3, 0, "4.00"},
        // smooth_frames: with a threshold of 200 each sign flip fails the one
        // frame centred on it; nine votes outvote it, a single vote ends the
        // run every 2 s.
        ToneCase{"NineVotesKeepTheRunOverFlips", 200.0, kKeep, kKeep, kKeep, kKeep, 9, 1050, 0, 16,
                 "4.00"},
        ToneCase{"OneVoteEndsTheRunAtEachFlip", 200.0, kKeep, kKeep, kKeep, kKeep, 1, 1050, 0, 16,
                 nullptr}),
    [](const ::testing::TestParamInfo<ToneCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nimbuswatch::monitor
