// Each [tone] setting reaches the attention-tone detector with its meaning:
// a value that must block or allow a standard 1050 Hz tone, fed through the
// coordinator as fast as the test runs (the detector counts audio time).

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>

#include "monitor_fakes.h"

namespace nimbuswatch::monitor {
namespace {

using testing::CoordinatorTest;

constexpr int kRate = 22050;
constexpr std::size_t kBlock = 512;  // one analysis frame per block once the buffer is full

// Blocks that make up `seconds` of audio.
constexpr int blocks_for(double seconds) {
    return static_cast<int>(seconds * kRate / kBlock);
}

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

// Feeds the coordinator 512-sample blocks of a 0.5-peak sine.
class ToneFeedTest : public CoordinatorTest {
  protected:
    void feed(NWRRecorder& r, double freq, int blocks, double noise_sd = 0.0, int flip_every = 0) {
        std::normal_distribution<double> noise(0.0, noise_sd > 0 ? noise_sd : 1.0);
        std::vector<float> block(kBlock);
        for (int b = 0; b < blocks; ++b) {
            const bool flipped = flip_every > 0 && (b / flip_every) % 2 == 1;
            for (auto& x : block) {
                double s = 0.5 * std::sin(2.0 * std::numbers::pi * freq *
                                          static_cast<double>(sample_++) / kRate);
                s = flipped ? -s : s;
                s += noise_sd > 0 ? noise(rng_) : 0.0;
                x = static_cast<float>(s);
            }
            r._audio_callback(block, 0);
        }
    }

    std::vector<std::string> detections() const {
        std::vector<std::string> found;
        for (const auto& m : messages()) {
            if (m.rfind("INFO 1050Hz attention tone detected", 0) == 0) {
                found.push_back(m);
            }
        }
        return found;
    }

    static std::string detected(const char* duration) {
        return std::string("INFO 1050Hz attention tone detected (duration: ") + duration + "s)";
    }

  private:
    std::mt19937 rng_{7};
    std::size_t sample_ = 0;
};

class ToneSettingsTest : public ToneFeedTest, public ::testing::WithParamInterface<ToneCase> {};

// Measured with the 2048-point frames at 22050 Hz: the clean 1050 Hz tone has
// a normalised Goertzel energy of about 1024, a prominence of about 416 and
// an SNR (peak over median bin) far above 1000; with noise of deviation 0.3
// the prominence is about 28 and the SNR about 31.
TEST_P(ToneSettingsTest, ReachesTheDetectorWithItsMeaning) {
    const auto& c = GetParam();
    config.sample_rate = kRate;
    config.tone_enabled = true;
    config.tone_threshold = c.threshold.value_or(config.tone_threshold);
    config.tone_min_duration = c.min_duration.value_or(config.tone_min_duration);
    config.tone_tolerance_hz = c.tolerance_hz.value_or(config.tone_tolerance_hz);
    config.tone_snr_threshold = c.snr_threshold.value_or(config.tone_snr_threshold);
    config.tone_prominence_threshold =
        c.prominence_threshold.value_or(config.tone_prominence_threshold);
    config.tone_smooth_frames = c.smooth_frames.value_or(config.tone_smooth_frames);
    auto& r = build();

    // 8 s of audio (344 blocks); a run over all of it lasts 7.92 s (340
    // blocks), as the first frame completes with the fourth block. A run
    // fires on the first block at which it has lasted min_duration: 4.02 s
    // (173 blocks) for 4 s.
    feed(r, c.freq, blocks_for(8.0), c.noise, c.flip_every);

    const auto found = detections();
    if (c.fires_with == nullptr) {
        EXPECT_TRUE(found.empty()) << found.front();
    } else {
        EXPECT_EQ(found, std::vector<std::string>{detected(c.fires_with)});
    }
    r.stop();
}

// record_duration is also the detector's hold-off after a detection: a tone
// that goes on fires again once a new 4 s run ends after the hold-off, and
// not at all within it.
TEST_F(ToneFeedTest, RecordDurationIsTheHoldOffAfterADetection) {
    for (const double record_duration : {3.0, 180.0}) {
        SCOPED_TRACE(record_duration);
        config.sample_rate = kRate;
        config.tone_enabled = true;
        config.tone_record_duration = record_duration;
        const std::size_t before = detections().size();  // the day's log is shared
        auto& r = build();
        // 12 s: the first run fires at 4.02 s; the next run starts on the
        // following frame and reaches 4 s at about 8.1 s, past a 3 s hold-off.
        feed(r, 1050, blocks_for(12.0));
        const std::size_t expected = record_duration < 4.0 ? 2 : 1;
        const auto found = detections();
        EXPECT_EQ(std::vector<std::string>(found.begin() + static_cast<std::ptrdiff_t>(before),
                                           found.end()),
                  std::vector<std::string>(expected, detected("4.02")));
        r.stop();
        recorder.reset();
        clock.advance(std::chrono::hours(1));
    }
}

// A setting the row leaves at its default.
constexpr std::nullopt_t kKeep = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Settings, ToneSettingsTest,
    ::testing::Values(
        // name, threshold, min_duration, tolerance_hz, snr, prominence, smooth,
        // freq, noise, flip_every, fires_with
        ToneCase{"Defaults", kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0, 0, "4.02"},
        // threshold: the normalised Goertzel energy a frame must exceed.
        ToneCase{"ThresholdAboveTheToneBlocks", 2000.0, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0,
                 0, nullptr},
        ToneCase{"ThresholdBelowTheToneAllows", 900.0, kKeep, kKeep, kKeep, kKeep, kKeep, 1050, 0,
                 0, "4.02"},
        // min_duration: a run fires on the first block at which it has lasted
        // that long (2.5 s: 108 blocks, 2.508 s); not if the audio is shorter.
        ToneCase{"MinDurationReached", kKeep, 2.5, kKeep, kKeep, kKeep, kKeep, 1050, 0, 0, "2.51"},
        ToneCase{"MinDurationLongerThanTheRun", kKeep, 7.95, kKeep, kKeep, kKeep, kKeep, 1050, 0, 0,
                 nullptr},
        // tolerance_hz: how far from 1050 Hz the peak may lie.
        ToneCase{"ToleranceTooNarrowForTheBinBlocks", kKeep, kKeep, 5.0, kKeep, kKeep, kKeep, 1050,
                 0, 0, nullptr},
        ToneCase{"ToleranceWideEnoughFor1070Hz", kKeep, kKeep, 30.0, kKeep, kKeep, kKeep, 1070, 0,
                 0, "4.02"},
        ToneCase{"ToleranceTooNarrowFor1070Hz", kKeep, kKeep, 15.0, kKeep, kKeep, kKeep, 1070, 0, 0,
                 nullptr},
        // snr_threshold and prominence_threshold each apply to their own
        // measure: a clean tone has a far higher SNR than prominence.
        ToneCase{"HighSnrThresholdTheToneMeets", kKeep, kKeep, kKeep, 1000.0, 5.0, kKeep, 1050, 0,
                 0, "4.02"},
        ToneCase{"HighProminenceThresholdBlocks", kKeep, kKeep, kKeep, 10.0, 1000.0, kKeep, 1050, 0,
                 0, nullptr},
        // A noisy tone: SNR passes, prominence fails (and the reverse).
        ToneCase{"NoisyToneProminenceFails", kKeep, kKeep, kKeep, 10.0, 60.0, kKeep, 1050, 0.3, 0,
                 nullptr},
        ToneCase{"NoisyToneSnrFails", kKeep, kKeep, kKeep, 60.0, 10.0, kKeep, 1050, 0.3, 0,
                 nullptr},
        ToneCase{"NoisyToneBothPass", kKeep, kKeep, kKeep, 10.0, 10.0, kKeep, 1050, 0.3, 0, "4.02"},
        // smooth_frames: with a threshold of 200 each sign flip fails the one
        // frame centred on it; nine votes outvote it, a single vote ends the
        // run every 2 s.
        ToneCase{"NineVotesKeepTheRunOverFlips", 200.0, kKeep, kKeep, kKeep, kKeep, 9, 1050, 0, 16,
                 "4.02"},
        ToneCase{"OneVoteEndsTheRunAtEachFlip", 200.0, kKeep, kKeep, kKeep, kKeep, 1, 1050, 0, 16,
                 nullptr}),
    [](const ::testing::TestParamInfo<ToneCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nimbuswatch::monitor
