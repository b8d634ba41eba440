#include "detection/tone_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "util/clock.h"

namespace nimbuswatch::detection {
namespace {

using util::ManualClock;

// Sample n of a signal (n counts from the start of the feed).
using Source = std::function<float(std::size_t)>;

Source sine(double freq, double amplitude, int sample_rate) {
    return [=](std::size_t n) {
        return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq *
                                                       static_cast<double>(n) / sample_rate));
    };
}

Source silence() {
    return [](std::size_t) { return 0.0f; };
}

Source two_tone(double f1, double f2, double amplitude, int sample_rate) {
    auto a = sine(f1, amplitude / 2, sample_rate);
    auto b = sine(f2, amplitude / 2, sample_rate);
    return [=](std::size_t n) { return a(n) + b(n); };
}

Source white_noise(double amplitude, unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [=](std::size_t) {
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        return static_cast<float>(amplitude) * dist(*rng);
    };
}

// Voiced speech imitation: a glottal pulse train with a wandering pitch
// through two moving formant resonators, in syllables of varying loudness
// with short gaps, plus a little breath noise.
Source speech_like(int sample_rate, unsigned seed) {
    struct State {
        std::mt19937 rng;
        double phase = 0.0;
        double y1[2] = {0, 0};
        double y2[2] = {0, 0};
    };
    auto st = std::make_shared<State>();
    st->rng.seed(seed);
    const double sr = sample_rate;
    return [st, sr](std::size_t n) {
        const double t = static_cast<double>(n) / sr;
        const double f0 = 130.0 + 35.0 * std::sin(2 * std::numbers::pi * 0.7 * t) +
                          15.0 * std::sin(2 * std::numbers::pi * 3.1 * t);
        st->phase += f0 / sr;
        double excitation = 0.0;
        if (st->phase >= 1.0) {
            st->phase -= 1.0;
            excitation = 1.0;
        }
        std::normal_distribution<double> breath(0.0, 0.02);
        excitation += breath(st->rng);
        const double formants[2] = {600.0 + 200.0 * std::sin(2 * std::numbers::pi * 2.3 * t),
                                    1500.0 + 600.0 * std::sin(2 * std::numbers::pi * 1.7 * t + 1)};
        double out = 0.0;
        for (int k = 0; k < 2; ++k) {
            const double r = 0.97;
            const double c = 2 * r * std::cos(2 * std::numbers::pi * formants[k] / sr);
            const double y = excitation + c * st->y1[k] - r * r * st->y2[k];
            st->y2[k] = st->y1[k];
            st->y1[k] = y;
            out += y;
        }
        const double syllable = std::sin(2 * std::numbers::pi * 4.0 * t);
        const double envelope = std::fmod(t, 2.7) > 2.3 ? 0.0 : std::max(0.0, syllable);
        return static_cast<float>(0.02 * envelope * out);
    };
}

// Feeds blocks to a detector, moving the manual clock on by each block's
// duration after the block has been processed: the test's record of the
// audio time the detector counts.
class Feeder {
  public:
    Feeder(ToneDetector& detector, ManualClock& clock, int sample_rate, std::size_t block = 1024)
        : detector_(detector), clock_(clock), sample_rate_(sample_rate), buffer_(block) {}

    void feed(const Source& source, double seconds) {
        const auto blocks = static_cast<std::size_t>(std::ceil(seconds / block_seconds()));
        for (std::size_t b = 0; b < blocks; ++b) {
            feed_block(source);
        }
    }

    void feed_block(const Source& source) {
        for (auto& x : buffer_) {
            x = source(position_++);
        }
        detector_.process(buffer_);
        clock_.advance(util::Seconds(block_seconds()));
    }

    double block_seconds() const { return static_cast<double>(buffer_.size()) / sample_rate_; }

  private:
    ToneDetector& detector_;
    ManualClock& clock_;
    int sample_rate_;
    std::vector<float> buffer_;
    std::size_t position_ = 0;
};

struct Firing {
    double duration;
    double at;
};

// The settings the monitoring coordinator passes with its defaults.
std::unique_ptr<ToneDetector> coordinator_detector(int sample_rate, std::vector<Firing>& fired,
                                                   ManualClock& clock) {
    return std::make_unique<ToneDetector>(
        sample_rate, 1050.0, 0.3, 4.0,
        [&fired, &clock](double d) {
            fired.push_back({d, clock.seconds()});
        },
        30.0, 180.0, 10.0, 5.0, 9);
}

const double kMinus8dBFS = std::pow(10.0, -8.0 / 20.0);

// Audio fed as fast as it comes (a file scanned, a pipe in bursts): the
// tone's length and a pause's length are the audio's, not the wall clock's.
TEST(ToneDetector, DurationsAreAudioTimeHoweverFastTheAudioComes) {
    std::vector<double> durations;
    ToneDetector detector(
        22050, 1050.0, 0.3, 4.0, [&](double d) { durations.push_back(d); }, 30.0, 180.0, 10.0, 5.0,
        9);
    const auto tone = sine(1050.0, 0.5, 22050);
    std::vector<float> block(1024);
    std::size_t position = 0;
    const auto feed = [&](double seconds) {
        for (std::size_t done = 0; done < static_cast<std::size_t>(seconds * 22050);
             done += block.size()) {
            for (auto& x : block) {
                x = tone(position++);
            }
            detector.process(block);
        }
    };
    feed(6.0);
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_GE(durations[0], 4.0);
    EXPECT_LT(durations[0], 4.0 + 1024.0 / 22050);

    detector.pause(2.0);
    feed(1.9);
    EXPECT_TRUE(detector.paused());
    feed(0.2);
    EXPECT_FALSE(detector.paused());
}

TEST(ToneDetector, SteadyToneFiresOnceOnFirstFrameAtMinDuration) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);

    feeder.feed_block(tone);  // 1024 samples: no complete frame yet
    EXPECT_FALSE(detector->get_status().tone_active);
    const double run_start = clock.seconds();
    feeder.feed_block(tone);  // first frame starts the run
    EXPECT_TRUE(detector->get_status().tone_active);

    feeder.feed(tone, 12.0);
    ASSERT_EQ(fired.size(), 1u);
    const double duration = fired[0].at - run_start;
    EXPECT_NEAR(fired[0].duration, duration, 1e-6);
    EXPECT_GE(duration, 4.0);
    EXPECT_LT(duration - feeder.block_seconds(), 4.0);
    const auto status = detector->get_status();
    EXPECT_EQ(status.total_detections, 1);
    ASSERT_TRUE(status.last_detection.has_value());
    // Audio time: the start of the block on which it fired.
    EXPECT_NEAR(*status.last_detection, fired[0].at - ManualClock().seconds(), 1e-6);
}

// Searching a single bin (tolerance 0, target on the bin's own frequency)
// shows where the 1050 Hz tone peaks: the in-range bin only counts when it
// is the spectrum's local maximum.
TEST(ToneDetector, ToneAt1050HzPeaksInBin98) {
    const double resolution = 22050.0 / 2048.0;
    for (int bin : {97, 98, 99}) {
        SCOPED_TRACE("bin " + std::to_string(bin));
        ManualClock clock;
        int count = 0;
        ToneDetector detector(
            22050, bin * resolution, 0.3, 4.0, [&](double) { ++count; }, 0.0, 180.0, 10.0, 5.0, 9);
        Feeder feeder(detector, clock, 22050);
        feeder.feed(sine(1050.0, 0.5, 22050), 6.0);
        EXPECT_EQ(count, bin == 98 ? 1 : 0);
    }
}

// Per-frame behaviour of the vote. Audio goes in 512-sample chunks, so once
// the first three have filled the buffer every chunk completes exactly one
// frame (frame f covers chunks f..f+3). Chunk codes: '+' the tone, '-' the
// tone inverted (a phase jump of half a cycle), '.' the quiet level 0.0002
// (a frame of it is below the energy gate). With a Goertzel threshold of
// 200, a phase jump fails only the frame centred on it (normalised value
// about 0 there, about 256 for frames with the jump at a quarter). Operation
// codes: 'R' reset, 'P' pause then resume at once. The expected string has
// one character per chunk: 'A' a run is active after that chunk, '_' not.
struct VoteCase {
    const char* name;
    int smooth_frames;
    double min_duration;
    std::string pattern;
    std::string expected;
};

std::string run_vote_case(const VoteCase& c) {
    constexpr int kRate = 22050;
    ManualClock clock;
    ToneDetector detector(kRate, 1050.0, 200.0, c.min_duration, {}, 30.0, 180.0, 10.0, 5.0,
                          c.smooth_frames);
    std::vector<float> chunk(512);
    std::size_t n = 0;
    std::string activity;
    for (char code : c.pattern) {
        if (code == 'R') {
            detector.reset();
            continue;
        }
        if (code == 'P') {
            detector.pause();
            detector.resume(0.0);
            continue;
        }
        for (auto& x : chunk) {
            const double s =
                0.5 * std::sin(2.0 * std::numbers::pi * 1050.0 * static_cast<double>(n++) / kRate);
            x = code == '+'   ? static_cast<float>(s)
                : code == '-' ? static_cast<float>(-s)
                              : 0.0002f;
        }
        detector.process(chunk);
        clock.advance(util::Seconds(512.0 / kRate));
        activity += detector.get_status().tone_active ? 'A' : '_';
    }
    return activity;
}

void PrintTo(const VoteCase& c, std::ostream* os) {
    *os << c.name << " (" << c.pattern << ")";
}

class ToneDetectorVotes : public ::testing::TestWithParam<VoteCase> {};

TEST_P(ToneDetectorVotes, RunActivityPerFrame) {
    EXPECT_EQ(run_vote_case(GetParam()), GetParam().expected);
}

std::string rep(char c, int n) {
    return std::string(static_cast<std::size_t>(n), c);
}

const std::string kOneJump = rep('+', 16) + rep('-', 16);
const std::string kTwoJumps = rep('+', 16) + rep('-', 4) + rep('+', 12);
const std::string kQuietGap = rep('+', 16) + rep('.', 4) + rep('+', 4) + rep('-', 8);

INSTANTIATE_TEST_SUITE_P(
    Smoothing, ToneDetectorVotes,
    ::testing::Values(
        // Raw decisions (capacity 1): the jump fails exactly one frame.
        VoteCase{"RawOneJump", 1, 1000.0, kOneJump, "___" + rep('A', 14) + "_" + rep('A', 14)},
        // A full history of 9: one miss keeps the run.
        VoteCase{"NineVotesOneMissKeepsRun", 9, 1000.0, kOneJump, "___" + rep('A', 29)},
        // Two misses four frames apart end it until one has left the window.
        VoteCase{"NineVotesTwoMissesEndRun", 9, 1000.0, kTwoJumps,
                 "___" + rep('A', 18) + rep('_', 5) + rep('A', 6)},
        // Capacity below 5: raw decisions, not a 3-of-4 vote.
        VoteCase{"FourVotesUseRawDecisions", 4, 1000.0, kOneJump,
                 "___" + rep('A', 14) + "_" + rep('A', 14)},
        // Capacity 5 needs all five.
        VoteCase{"FiveVotesNeedAllFive", 5, 1000.0, kOneJump,
                 "___" + rep('A', 14) + rep('_', 5) + rep('A', 10)},
        // A miss before the history holds 9 votes uses the raw decision.
        VoteCase{"FreshHistoryUsesRawDecision", 9, 1000.0, rep('+', 6) + rep('-', 10),
                 "___AAAA_" + rep('A', 8)},
        VoteCase{"ResetEmptiesHistory", 9, 1000.0, rep('+', 14) + "R" + rep('+', 6) + rep('-', 10),
                 "___" + rep('A', 11) + "___AAAA_" + rep('A', 8)},
        VoteCase{"PauseEmptiesHistory", 9, 1000.0, rep('+', 14) + "P" + rep('+', 3) + rep('-', 10),
                 "___" + rep('A', 11) + "AAAA_" + rep('A', 8)},
        // Fires after 13 frames (0.3 s); the history starts again empty.
        VoteCase{"FiringEmptiesHistory", 9, 0.3, rep('+', 20) + rep('-', 12),
                 "___" + rep('A', 13) + "_AAAA_" + rep('A', 10)},
        // A gated frame ends the run even against a full history; it adds no
        // vote and the end of a run keeps the history, so a miss soon after
        // is still outvoted.
        VoteCase{"RawQuietGap", 1, 1000.0, kQuietGap,
                 "___" + rep('A', 16) + "_" + rep('A', 5) + "_" + rep('A', 6)},
        VoteCase{"NineVotesQuietGap", 9, 1000.0, kQuietGap,
                 "___" + rep('A', 16) + "_" + rep('A', 12)}),
    [](const ::testing::TestParamInfo<VoteCase>& p) { return std::string(p.param.name); });

TEST(ToneDetector, FrameBelowEnergyGateIsNeverTone) {
    ManualClock clock;
    int count = 0;
    // Thresholds at zero: only the energy gate can reject a frame.
    ToneDetector detector(
        22050, 1050.0, 0.0, 0.1, [&](double) { ++count; }, 1000.0, 0.0, 0.0, 0.0, 1);
    Feeder feeder(detector, clock, 22050);
    // 2048 x 0.0002 at 1050 Hz peaks: sum of squares 4.1e-5.
    feeder.feed(sine(1050.0, 0.0002, 22050), 2.0);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(detector.get_status().tone_active);
    // Just above the gate (amplitude 0.0004: 1.6e-4) the same detector fires.
    feeder.feed(sine(1050.0, 0.0004, 22050), 2.0);
    EXPECT_GE(count, 1);
}

TEST(ToneDetector, CooldownHoldsSecondToneUntilItEnds) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);

    feeder.feed(tone, 6.0);
    feeder.feed(silence(), 20.0);
    ASSERT_EQ(fired.size(), 1u);
    const double first = fired[0].at;

    const double second_start = clock.seconds();
    while (clock.seconds() < first + 179.0) {
        feeder.feed_block(tone);
    }
    EXPECT_EQ(fired.size(), 1u) << "a second tone within 180 s must not fire";
    EXPECT_TRUE(detector->get_status().tone_active) << "the run goes on being timed";
    EXPECT_GT(detector->get_status().current_duration, 150.0);

    feeder.feed(tone, 3.0);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_GE(fired[1].at - first, 180.0);
    EXPECT_LT(fired[1].at - first - feeder.block_seconds(), 180.0);
    // The whole run, measured from the second tone's start.
    EXPECT_NEAR(fired[1].duration, fired[1].at - second_start, 0.1);
}

TEST(ToneDetector, PauseDiscardsAudioAndResumeHoldsOffSixSeconds) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);

    detector->pause();
    EXPECT_TRUE(detector->paused());
    feeder.feed(tone, 300.0);
    EXPECT_TRUE(fired.empty());
    EXPECT_FALSE(detector->get_status().tone_active);
    EXPECT_TRUE(detector->paused()) << "a pause without a limit lasts until resume";

    const double resumed_at = clock.seconds();
    detector->resume(6.0);
    EXPECT_FALSE(detector->paused());
    feeder.feed(tone, 10.0);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_GE(fired[0].at - resumed_at, 6.0);
    EXPECT_LT(fired[0].at - resumed_at - feeder.block_seconds(), 6.0);
    EXPECT_NEAR(fired[0].duration, 6.0, 0.1);
}

TEST(ToneDetector, ResumeReplacesRecentDetectionTime) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);
    feeder.feed(tone, 5.0);
    ASSERT_EQ(fired.size(), 1u);
    detector->pause();
    detector->resume(6.0);
    const double resumed_at = clock.seconds();
    // The 180 s cooldown of the real detection no longer applies: the next
    // tone fires as soon as the 6 s hold-off has passed.
    feeder.feed(tone, 8.0);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_GE(fired[1].at - resumed_at, 6.0);
    EXPECT_LT(fired[1].at - resumed_at - feeder.block_seconds(), 6.0);
}

TEST(ToneDetector, TimedPauseResumesByItselfAndAnalysesThatBlock) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);

    feeder.feed_block(tone);  // half a frame stays in the buffer over the pause
    const double paused_at = clock.seconds();
    detector->pause(5.0);
    while (clock.seconds() < paused_at + 5.0) {
        feeder.feed_block(tone);
        if (clock.seconds() < paused_at + 5.0) {
            EXPECT_TRUE(detector->paused());
            EXPECT_FALSE(detector->get_status().tone_active);
        }
    }
    const double resumed_at = clock.seconds();
    feeder.feed_block(tone);  // at or after the end time: resumes and completes a frame
    EXPECT_FALSE(detector->paused());
    EXPECT_TRUE(detector->get_status().tone_active);

    feeder.feed(tone, 8.0);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_GE(fired[0].at - resumed_at, 6.0);
    EXPECT_LT(fired[0].at - resumed_at - feeder.block_seconds(), 6.0);
}

TEST(ToneDetector, ResetDuringTimedPauseEndsItAndKeepsDetections) {
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(22050, fired, clock);
    Feeder feeder(*detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);
    feeder.feed(tone, 5.0);
    ASSERT_EQ(fired.size(), 1u);
    const auto before = detector->get_status();

    detector->pause(100.0);
    detector->reset();
    EXPECT_FALSE(detector->paused());
    const auto after = detector->get_status();
    EXPECT_EQ(after.total_detections, 1);
    EXPECT_EQ(after.last_detection, before.last_detection);
    EXPECT_FALSE(after.tone_active);
    EXPECT_EQ(after.current_duration, 0.0);

    // The buffer was emptied: one block is not a frame, the second is.
    feeder.feed_block(tone);
    EXPECT_FALSE(detector->get_status().tone_active);
    feeder.feed_block(tone);
    EXPECT_TRUE(detector->get_status().tone_active);
}

TEST(ToneDetector, FrameFailsWhenPeakBinIsOutsideTolerance) {
    // At 48000 Hz and 30 Hz the search covers bins 43..45 (1007.8, 1031.3,
    // 1054.7 Hz); bin 43 is 42 Hz from the target.
    const double resolution = 48000.0 / 2048.0;
    for (int bin : {43, 45}) {
        SCOPED_TRACE("bin " + std::to_string(bin));
        ManualClock clock;
        std::vector<Firing> fired;
        auto detector = coordinator_detector(48000, fired, clock);
        Feeder feeder(*detector, clock, 48000);
        feeder.feed_block(sine(bin * resolution, 0.5, 48000));
        feeder.feed_block(sine(bin * resolution, 0.5, 48000));
        EXPECT_EQ(detector->get_status().tone_active, bin == 45);
        feeder.feed(sine(bin * resolution, 0.5, 48000), 6.0);
        EXPECT_EQ(fired.size(), bin == 45 ? 1u : 0u);
    }
}

struct SteadyCase {
    int sample_rate;
    const char* label;
    double f1;
    double f2;  // 0: single tone
    bool fires;
};

void PrintTo(const SteadyCase& c, std::ostream* os) {
    *os << c.label << " at " << c.sample_rate << " Hz";
}

class ToneDetectorSteadyTones : public ::testing::TestWithParam<SteadyCase> {};

// 6 s steady tones at -8 dBFS with the coordinator's settings.
TEST_P(ToneDetectorSteadyTones, FiresOnlyNearTarget) {
    const auto& c = GetParam();
    ManualClock clock;
    std::vector<Firing> fired;
    auto detector = coordinator_detector(c.sample_rate, fired, clock);
    Feeder feeder(*detector, clock, c.sample_rate);
    const Source source = c.f2 > 0 ? two_tone(c.f1, c.f2, kMinus8dBFS, c.sample_rate)
                                   : sine(c.f1, kMinus8dBFS, c.sample_rate);
    feeder.feed(source, 6.0);
    ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
    if (c.fires) {
        EXPECT_GE(fired[0].duration, 4.0);
        EXPECT_LT(fired[0].duration, 4.1);
    }
}

std::vector<SteadyCase> steady_cases() {
    struct Tone {
        const char* label;
        double f1;
        double f2;
    };
    const Tone tones[] = {{"1000Hz", 1000, 0}, {"1010Hz", 1010, 0},         {"1020Hz", 1020, 0},
                          {"1050Hz", 1050, 0}, {"1070Hz", 1070, 0},         {"1080Hz", 1080, 0},
                          {"1100Hz", 1100, 0}, {"TwoTone853_960", 853, 960}};
    // The search range and tolerance at each rate decide which tones pass:
    // 22050 Hz: bins 95..99 (1022.8..1065.9 Hz), so 1020 and 1070 Hz pass on
    // their peak bins 95 and 99.
    // 44100 Hz: bins 47..49 (1012.1, 1033.6, 1055.1 Hz); 1020 Hz peaks in
    // bin 47 (38 Hz off) and 1070 Hz in bin 50 (outside the range).
    // 48000 Hz: bins 43..45 (1007.8, 1031.3, 1054.7 Hz); 1020 Hz peaks in
    // bin 44 (1031.3 Hz), 1070 Hz in bin 46 (outside).
    const std::vector<std::pair<int, std::vector<bool>>> rates = {
        {22050, {false, false, true, true, true, false, false, false}},
        {44100, {false, false, false, true, false, false, false, false}},
        {48000, {false, false, true, true, false, false, false, false}},
    };
    std::vector<SteadyCase> cases;
    for (const auto& [rate, fires] : rates) {
        for (std::size_t i = 0; i < std::size(tones); ++i) {
            cases.push_back({rate, tones[i].label, tones[i].f1, tones[i].f2, fires[i]});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CoordinatorSettings, ToneDetectorSteadyTones,
                         ::testing::ValuesIn(steady_cases()),
                         [](const ::testing::TestParamInfo<SteadyCase>& p) {
                             return std::string(p.param.label) + "_at_" +
                                    std::to_string(p.param.sample_rate);
                         });

// What a user who sets tolerance_hz sees: the band of steady tones (on a
// 5 Hz grid from 980 to 1120 Hz, 5 s at -8 dBFS) that fire at each rate. The
// band is the tolerance on the analysis bins' grid, so it is not centred on
// 1050 Hz and its width differs from rate to rate.
struct ToleranceBand {
    int sample_rate;
    double tolerance_hz;
    int lowest;   // lowest grid frequency that fires
    int highest;  // highest; every grid frequency in between fires too
};

void PrintTo(const ToleranceBand& c, std::ostream* os) {
    *os << c.tolerance_hz << " Hz at " << c.sample_rate << " Hz";
}

class ToneDetectorToleranceBand : public ::testing::TestWithParam<ToleranceBand> {};

TEST_P(ToneDetectorToleranceBand, FiresForTonesInsideTheBandOnly) {
    const auto& c = GetParam();
    std::string fired_at;
    std::string expected;
    for (int f = 980; f <= 1120; f += 5) {
        ManualClock clock;
        int count = 0;
        ToneDetector detector(
            c.sample_rate, 1050.0, 0.3, 4.0, [&](double) { ++count; }, c.tolerance_hz, 180.0, 10.0,
            5.0, 9);
        Feeder feeder(detector, clock, c.sample_rate);
        feeder.feed(sine(f, kMinus8dBFS, c.sample_rate), 5.0);
        fired_at += count > 0 ? " " + std::to_string(f) : "";
        expected += f >= c.lowest && f <= c.highest ? " " + std::to_string(f) : "";
    }
    EXPECT_EQ(fired_at, expected);
}

INSTANTIATE_TEST_SUITE_P(UserSettings, ToneDetectorToleranceBand,
                         ::testing::Values(ToleranceBand{8000, 30.0, 1025, 1075},
                                           ToleranceBand{22050, 20.0, 1030, 1060},
                                           ToleranceBand{22050, 30.0, 1020, 1070},
                                           ToleranceBand{22050, 50.0, 1000, 1090},
                                           ToleranceBand{44100, 30.0, 1025, 1065},
                                           ToleranceBand{44100, 50.0, 1005, 1085},
                                           ToleranceBand{48000, 30.0, 1020, 1065},
                                           ToleranceBand{48000, 50.0, 1000, 1085}),
                         [](const ::testing::TestParamInfo<ToleranceBand>& p) {
                             return "tolerance" +
                                    std::to_string(static_cast<int>(p.param.tolerance_hz)) +
                                    "_at_" + std::to_string(p.param.sample_rate);
                         });

TEST(ToneDetector, NoDetectionOnNoiseOrSpeech) {
    struct Case {
        const char* name;
        Source source;
    };
    const Case cases[] = {
        {"white noise", white_noise(0.5, 1)},
        {"quiet white noise", white_noise(0.01, 2)},
        {"speech-like", speech_like(22050, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        std::vector<Firing> fired;
        auto detector = coordinator_detector(22050, fired, clock);
        Feeder feeder(*detector, clock, 22050);
        feeder.feed(c.source, 30.0);
        EXPECT_TRUE(fired.empty());
    }
}

TEST(NWRToneDetector, UsesFixedNwrSettings) {
    // Tolerance 20 Hz at 22050 Hz: bins 96..98; 1070 Hz peaks in bin 99.
    for (double freq : {1050.0, 1070.0}) {
        SCOPED_TRACE(freq);
        ManualClock clock;
        std::vector<double> durations;
        NWRToneDetector detector(22050, 2.0, [&](double d) { durations.push_back(d); });
        Feeder feeder(detector, clock, 22050);
        feeder.feed(sine(freq, 0.5, 22050), 4.0);
        if (freq == 1050.0) {
            ASSERT_EQ(durations.size(), 1u);
            EXPECT_GE(durations[0], 2.0);
            EXPECT_LT(durations[0], 2.1);
        } else {
            EXPECT_TRUE(durations.empty());
        }
    }
}

TEST(ToneDetector, CallbackFailureReachesCallerAfterCounting) {
    ManualClock clock;
    ToneDetector detector(
        22050, 1050.0, 0.3, 1.0, [](double) { throw std::runtime_error("handler failed"); }, 30.0,
        180.0, 10.0, 5.0, 9);
    Feeder feeder(detector, clock, 22050);
    const auto tone = sine(1050.0, 0.5, 22050);
    bool thrown = false;
    for (int i = 0; i < 60 && !thrown; ++i) {
        try {
            feeder.feed_block(tone);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    }
    ASSERT_TRUE(thrown);
    auto status = detector.get_status();
    EXPECT_EQ(status.total_detections, 1);
    EXPECT_TRUE(status.tone_active) << "the run is not ended when the callback fails";
    // Later blocks go on being analysed; the cooldown keeps it from firing.
    EXPECT_NO_THROW(feeder.feed(tone, 3.0));
    EXPECT_EQ(detector.get_status().total_detections, 1);
    EXPECT_GT(detector.get_status().current_duration, 3.0);
}

// The callback runs without the detector's lock: it may call back into the
// detector, and another thread (holding a lock the callback may also want)
// can resume the detector meanwhile without a deadlock.
TEST(ToneDetector, CallbackRunsWithoutTheDetectorLock) {
    ManualClock clock;
    std::promise<void> in_callback;
    std::promise<void> resumed;
    auto resumed_future = resumed.get_future();
    ToneDetector* self = nullptr;
    int fired = 0;
    ToneDetector detector(
        22050, 1050.0, 0.3, 1.0,
        [&](double) {
            ++fired;
            EXPECT_EQ(self->get_status().total_detections, 1);
            in_callback.set_value();
            EXPECT_EQ(resumed_future.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "resume blocked while the callback ran";
        },
        30.0, 180.0, 10.0, 5.0, 9);
    self = &detector;
    std::thread other([&] {
        in_callback.get_future().wait();
        detector.resume(6.0);
        resumed.set_value();
    });
    Feeder feeder(detector, clock, 22050);
    feeder.feed(sine(1050.0, 0.5, 22050), 2.0);
    if (fired == 0) {
        in_callback.set_value();
    }
    other.join();
    EXPECT_EQ(fired, 1);
}

TEST(ToneDetector, RejectsSampleRateThatCannotBeAnalysed) {
    EXPECT_THROW(ToneDetector(0), std::invalid_argument);
    EXPECT_THROW(ToneDetector(-22050), std::invalid_argument);
}

using test::ScopedEnv;

std::string debug_transcript(const char* env_value) {
    ScopedEnv env("NIMBUSWATCH_DEBUG", env_value);
    ManualClock clock;
    ToneDetector detector(22050, 1050.0, 0.3, 4.0, {}, 30.0, 180.0, 10.0, 5.0, 9);
    Feeder feeder(detector, clock, 22050);
    ::testing::internal::CaptureStdout();
    feeder.feed(sine(1050.0, 0.5, 22050), 2.5);
    feeder.feed(silence(), 0.5);
    detector.pause(5.0);
    detector.pause();
    detector.resume(6.0);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ToneDetector, DebugLinesOnlyWithDebugFlag) {
    const std::string out = debug_transcript("1");
    EXPECT_NE(out.find("[1050Hz] Tone started...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone duration: 1.0s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone duration: 2.0s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone ended after 2."), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone detection paused for 5.0s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone detection paused\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1050Hz] Tone detection resumed (cooldown: 6.0s)\n"), std::string::npos)
        << out;
    EXPECT_EQ(debug_transcript("0"), "");
}

}  // namespace
}  // namespace nimbuswatch::detection
