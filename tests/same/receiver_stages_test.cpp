#include <gtest/gtest.h>

#include <memory>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "same/burst_framer.h"
#include "same/coherent_tracker.h"
#include "same/echo_tracker.h"

namespace nimbuswatch::same {
namespace {

// Correlator outputs for one bit: the sent tone carries sqrt(eb) at its
// phase, both correlators get complex Gaussian noise of variance n0.
ToneEnergies bit_sample(bool mark, double eb, double n0, std::complex<double> mark_phase,
                        std::complex<double> space_phase, std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, std::sqrt(n0 / 2.0));
    const double mr = g(rng);
    const double mi = g(rng);
    const double sr = g(rng);
    const double si = g(rng);
    std::complex<double> m(mr, mi);
    std::complex<double> s(sr, si);
    (mark ? m : s) += std::sqrt(eb) * (mark ? mark_phase : space_phase);
    ToneEnergies e;
    e.mark_sum = std::complex<float>(m);
    e.space_sum = std::complex<float>(s);
    e.mark = std::norm(e.mark_sum);
    e.space = std::norm(e.space_sum);
    return e;
}

TEST(BurstStats, EstimatesSignalAndNoiseWithoutBitDecisions) {
    std::mt19937 rng(5);
    std::bernoulli_distribution bit(0.5);
    for (double ebn0_db : {0.0, 6.0, 12.0}) {
        SCOPED_TRACE(ebn0_db);
        const double n0 = 3.0;
        const double eb = n0 * std::pow(10.0, ebn0_db / 10.0);
        BurstStats stats;
        for (int k = 0; k < 40000; ++k) {
            stats.add(bit_sample(bit(rng), eb, n0, {1.0, 0.0}, {0.0, 1.0}, rng));
        }
        EXPECT_NEAR(stats.noise(), n0, 0.06 * n0);
        EXPECT_NEAR(stats.signal(), eb, 0.06 * eb + 0.1 * n0);
    }
}

TEST(BurstStats, RatioFollowsTheStrongerTone) {
    BurstStats stats;
    std::mt19937 rng(6);
    for (int k = 0; k < 1000; ++k) {
        stats.add(bit_sample(k % 2 == 0, 10.0, 1.0, {1.0, 0.0}, {1.0, 0.0}, rng));
    }
    EXPECT_GT(stats.llr({10.0f, 0.5f, {}, {}}), 5.0);
    EXPECT_LT(stats.llr({0.5f, 10.0f, {}, {}}), -5.0);
    EXPECT_NEAR(stats.llr({3.0f, 3.0f, {}, {}}), 0.0, 1e-9);
}

std::vector<bool> preamble_bits() {
    std::vector<bool> bits;
    for (int byte = 0; byte < 10; ++byte) {
        for (int b = 0; b < 8; ++b) {
            bits.push_back((0xAB >> b) & 1);
        }
    }
    return bits;
}

TEST(CoherentTracker, FollowsACarrierOffsetAndKeepsBitSigns) {
    std::mt19937 rng(7);
    std::bernoulli_distribution bit(0.5);
    // 0.3 rad per bit is a 25 Hz carrier error.
    const auto turn = std::polar(1.0, 0.3);
    auto mark_phase = std::polar(1.0, 0.7);
    auto space_phase = std::polar(1.0, -2.1);
    std::vector<ToneEnergies> preamble;
    for (bool b : preamble_bits()) {
        preamble.push_back(bit_sample(b, 12.0, 1.0, mark_phase, space_phase, rng));
        mark_phase *= turn;
        space_phase *= turn;
    }
    CoherentTracker tracker;
    tracker.start(preamble);
    EXPECT_GT(tracker.quality(), 0.9);
    int wrong = 0;
    for (int k = 0; k < 2000; ++k) {
        const bool b = bit(rng);
        const float soft = tracker.next(bit_sample(b, 12.0, 1.0, mark_phase, space_phase, rng));
        wrong += (soft > 0.0f) != b ? 1 : 0;
        mark_phase *= turn;
        space_phase *= turn;
    }
    EXPECT_LE(wrong, 2);
    EXPECT_GT(tracker.quality(), 0.9);
}

TEST(CoherentTracker, ReportsLowQualityWhenThePhaseWanders) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    std::vector<ToneEnergies> preamble;
    for (bool b : preamble_bits()) {
        preamble.push_back(bit_sample(b, 12.0, 1.0, std::polar(1.0, angle(rng)),
                                      std::polar(1.0, angle(rng)), rng));
    }
    CoherentTracker tracker;
    tracker.start(preamble);
    for (int k = 0; k < 300; ++k) {
        tracker.next(bit_sample(k % 3 == 0, 12.0, 1.0, std::polar(1.0, angle(rng)),
                                std::polar(1.0, angle(rng)), rng));
    }
    EXPECT_LT(tracker.quality(), 0.5);
}

// Correlator pairs of random bits through an echo two bits late that
// brings each tone back into both correlators.
struct EchoChannel {
    std::mt19937 rng{11};
    std::vector<bool> sent;
    double level = 0.0;
    double turn = 0.0;   // carrier offset, radians per bit
    double noise = 0.5;  // per correlator

    ToneEnergies next(bool b) {
        sent.push_back(b);
        std::normal_distribution<double> g(0.0, std::sqrt(noise / 2.0));
        const std::size_t k = sent.size() - 1;
        // One draw per statement: the order of arguments is the compiler's.
        const double mr = g(rng);
        const double mi = g(rng);
        const double sr = g(rng);
        const double si = g(rng);
        std::complex<double> m(mr, mi);
        std::complex<double> s(sr, si);
        (b ? m : s) += 3.0 * std::polar(1.0, b ? 0.4 : 2.0);
        if (k >= 2) {
            const bool e = sent[k - 2];
            m += level * 3.0 * std::polar(1.0, e ? 1.9 : -0.7);
            s += level * 3.0 * std::polar(1.0, e ? -2.5 : 0.3);
        }
        m *= std::polar(1.0, turn * static_cast<double>(k));
        s *= std::polar(1.0, turn * static_cast<double>(k));
        ToneEnergies t;
        t.mark_sum = std::complex<float>(m);
        t.space_sum = std::complex<float>(s);
        t.mark = std::norm(t.mark_sum);
        t.space = std::norm(t.space_sum);
        return t;
    }
};

// One burst's worth of training (48 preamble bits, 32 more known bits) and
// 2000 data bits through the channel; the noise realisation varies with
// the seed.
struct EchoRun {
    bool echo = false;
    int wrong = 0;
    int settled_wrong = 0;  // by the soft value that looks at the later pairs
    int plain_wrong = 0;
    double quality = 0.0;
    double noise = 0.0;
};

// A tracker trained on 80 known bits through the channel: the preamble, then
// text (not only the repeating pattern).
EchoTracker trained(EchoChannel& channel, std::mt19937& rng, std::bernoulli_distribution& bit) {
    std::vector<ToneEnergies> preamble;
    std::unique_ptr<bool[]> known(new bool[80]);
    for (std::size_t k = 0; k < 80; ++k) {
        known[k] = k < 48 ? ((0xAB >> (k % 8)) & 1) != 0 : bit(rng);
        preamble.push_back(channel.next(known[k]));
    }
    EchoTracker tracker;
    tracker.start(preamble, std::span<const bool>(known.get(), 80));
    return tracker;
}

EchoRun run_echo_channel(double level, unsigned seed, double turn = 0.0, double noise = 0.5) {
    EchoChannel channel;
    channel.rng.seed(seed);
    channel.level = level;
    channel.turn = turn;
    channel.noise = noise;
    std::mt19937 rng(12);
    std::bernoulli_distribution bit(0.5);
    EchoTracker tracker = trained(channel, rng, bit);
    EchoRun r;
    r.echo = tracker.echo();
    std::vector<bool> data;
    for (int k = 0; k < 2000; ++k) {
        const bool b = bit(rng);
        data.push_back(b);
        const auto e = channel.next(b);
        r.wrong += (tracker.next(e) > 0.0f) != b ? 1 : 0;
        r.plain_wrong += (e.mark > e.space) != b ? 1 : 0;
        if (data.size() > EchoTracker::kLookahead) {
            const bool settled = tracker.soft(EchoTracker::kLookahead) > 0.0f;
            r.settled_wrong += settled != data[data.size() - 1 - EchoTracker::kLookahead] ? 1 : 0;
        }
    }
    r.quality = tracker.quality();
    r.noise = tracker.noise();
    return r;
}

TEST(EchoTracker, OnACleanChannelFindsNoEchoAndMeasuresTheNoise) {
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        const auto r = run_echo_channel(0.0, seed);
        EXPECT_FALSE(r.echo);
        EXPECT_LE(r.wrong, 2);
        EXPECT_GT(r.quality, 0.8);
        // Never below the noise there is (0.5 per correlator), or its
        // ratios would claim too much; not far above it either.
        EXPECT_GE(r.noise, 0.45);
        EXPECT_LE(r.noise, 2.5);
    }
}

TEST(EchoTracker, LearnsAnEchoFromTheKnownBitsAndStaysHonestWhenItCannot) {
    // So short a training does not always pin down an echo at 0.9 of the
    // direct level; where it does, the echo is undone, and where it does
    // not, the noise it reports says so, so the bits' ratios stay small.
    int undone = 0;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        const auto r = run_echo_channel(0.9, seed);
        EXPECT_GT(r.plain_wrong, 50);  // the echo defeats the tone comparison
        EXPECT_GE(r.noise, 0.45);
        if (r.echo && r.wrong <= 2) {
            ++undone;
        } else {
            EXPECT_GT(r.noise, 2.0) << r.wrong << " wrong";
        }
    }
    EXPECT_GE(undone, 20);
}

TEST(EchoTracker, LooksAtThePairsAnEchoCarriesABitInto) {
    // Where noise makes bits go wrong, the echo's copy of each bit two
    // pairs later makes up for much of it.
    int wrong = 0;
    int settled_wrong = 0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        const auto r = run_echo_channel(0.8, seed, 0.0, 6.0);
        EXPECT_TRUE(r.echo);
        wrong += r.wrong;
        settled_wrong += r.settled_wrong;
    }
    EXPECT_GT(wrong, 200);
    EXPECT_LT(settled_wrong, wrong * 2 / 3);
}

TEST(EchoTracker, RefinesTheEchoFromTheBitsItSettles) {
    // A preamble deep in noise gives a rough echo; the data after it, once
    // the noise is gone, make it exact.
    int late_wrong = 0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        EchoChannel channel;
        channel.rng.seed(seed);
        channel.level = 0.9;
        channel.noise = 8.0;
        std::mt19937 rng(12);
        std::bernoulli_distribution bit(0.5);
        EchoTracker tracker = trained(channel, rng, bit);
        EXPECT_TRUE(tracker.echo());
        channel.noise = 0.5;
        for (int k = 0; k < 3000; ++k) {
            const bool b = bit(rng);
            const bool decided = tracker.next(channel.next(b)) > 0.0f;
            late_wrong += k >= 2000 && decided != b ? 1 : 0;
        }
    }
    EXPECT_LE(late_wrong, 3);
}

TEST(EchoTracker, TakesTheCarrierOffsetFromTheKnownBitsThroughAnEcho) {
    // The echo makes bits two apart differ where the bits before them do;
    // the offset must come out right all the same, in both directions.
    for (double turn : {0.05, -0.12}) {
        for (unsigned seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE(testing::Message() << turn << " rad/bit, seed " << seed);
            const auto r = run_echo_channel(0.6, seed, turn);
            EXPECT_TRUE(r.echo);
            EXPECT_LE(r.wrong, 2);
            EXPECT_GT(r.quality, 0.8);
        }
    }
}

}  // namespace
}  // namespace nimbuswatch::same
