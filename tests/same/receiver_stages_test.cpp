#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "same/afsk_demodulator.h"
#include "same/burst_framer.h"
#include "same/burst_retimer.h"
#include "same/coherent_tracker.h"
#include "same/echo_tracker.h"
#include "same/message_assembler.h"
#include "same/same_encoder.h"
#include "same/smoothed_reference.h"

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

// The second look at a burst at about -6 dB (Eb/N0 5), once the bursts
// together are sure of its bits: references from both sides of each bit
// decide about as well as the true phasors, through a carrier offset, a
// bit-rate error that turns the two tones apart, and a deep fade, and the
// noise they measure is the noise there is.
TEST(SmoothedSoft, DecidesAlmostAsWellAsTheTruePhasors) {
    struct Case {
        const char* name;
        double mark_turn;  // radians per bit
        double space_turn;
        bool fading;
    };
    const Case cases[] = {{"steady", 0.0, 0.0, false},
                          {"carrier offset of 25 Hz", 0.3, 0.3, false},
                          {"bit-rate error of 3 %", 0.75, 0.56, false},
                          {"fading of 90 % at 5 Hz", 0.0, 0.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(5);
        std::bernoulli_distribution bit(0.5);
        std::vector<ToneEnergies> bits;
        std::vector<double> mark;
        std::vector<double> level;
        std::vector<bool> sent;
        int ideal_wrong = 0;
        for (int k = 0; k < 1200; ++k) {
            const double gain =
                c.fading ? 0.55 + 0.45 * std::cos(2.0 * std::numbers::pi * k / 104.0) : 1.0;
            const double eb = 5.0 * gain * gain;
            const auto mp = std::polar(1.0, 0.7 + c.mark_turn * k);
            const auto sp = std::polar(1.0, -2.1 + c.space_turn * k);
            const bool b = bit(rng);
            const auto e = bit_sample(b, eb, 1.0, mp, sp, rng);
            const double ideal =
                std::sqrt(eb) * (std::real(std::complex<double>(e.mark_sum) * std::conj(mp)) -
                                 std::real(std::complex<double>(e.space_sum) * std::conj(sp)));
            ideal_wrong += (ideal > 0.0) != b ? 1 : 0;
            bits.push_back(e);
            mark.push_back(b ? 0.99 : 0.01);
            level.push_back(eb);
            sent.push_back(b);
        }
        const auto look = smoothed_soft(bits, mark, c.fading ? level : std::vector<double>{}, 32);
        ASSERT_EQ(look.soft.size(), bits.size());
        int wrong = 0;
        for (std::size_t k = 0; k < bits.size(); ++k) {
            wrong += (look.soft[k] > 0.0) != sent[k] ? 1 : 0;
        }
        EXPECT_GT(ideal_wrong, 5);  // the noise is there
        EXPECT_LE(wrong, ideal_wrong * 6 / 5 + 3);
        EXPECT_NEAR(look.noise, 1.0, 0.1);
    }
}

// The clock loop's wander taken out: bits picked up to a tenth of a bit
// off their times come back as at the transmitter's steady clock.
TEST(BurstRetimer, TakesTheBitsAtTheTransmittersClock) {
    constexpr int kRate = 22050;
    const std::string text = "ZCZC-WXR-TOR-020103-020209-020091+0045-3650215-KXXX/NWS-";
    const auto burst = generate_burst(text, kRate);
    constexpr std::size_t kLead = 1000;
    std::vector<float> audio(kLead, 0.0f);
    audio.insert(audio.end(), burst.begin(), burst.end());
    audio.insert(audio.end(), kLead, 0.0f);
    AfskDemodulator demod(kRate);
    std::vector<ToneEnergies> out;
    for (float x : audio) {
        ToneEnergies e;
        if (demod.process(x, e)) {
            out.push_back(e);
        }
    }
    // Output j sums the input up to sample (j + 1) * decimation - 1.
    auto at = [&](double t) {
        const auto j = static_cast<std::size_t>(t);
        const auto f = static_cast<float>(t - static_cast<double>(j));
        ToneEnergies e;
        e.mark_sum = out[j].mark_sum + f * (out[j + 1].mark_sum - out[j].mark_sum);
        e.space_sum = out[j].space_sum + f * (out[j + 1].space_sum - out[j].space_sum);
        e.mark = std::norm(e.mark_sum);
        e.space = std::norm(e.space_sum);
        return e;
    };
    const double per_bit = kRate / kBaud;
    const double d = demod.decimation();
    HeaderBurst hb;
    std::vector<double> mark;
    std::vector<ToneEnergies> ideal;
    for (std::size_t k = (kPreambleBytes + 4) * 8; k < (kPreambleBytes + text.size()) * 8; ++k) {
        const double truth =
            (static_cast<double>(kLead) + static_cast<double>(k + 1) * per_bit) / d - 1.0;
        const double t =
            truth + 0.6 * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / 70.0);
        hb.bits.push_back(at(t));
        hb.time.push_back(t);
        std::array<ToneEnergies, BitSample::kAround> around{};
        const auto first = static_cast<std::size_t>(std::floor(t)) - BitSample::kBefore;
        for (std::size_t i = 0; i < around.size(); ++i) {
            around[i] = out[first + i];
        }
        hb.around.push_back(around);
        ideal.push_back(at(truth));
        const auto c = static_cast<unsigned char>(text[k / 8 - kPreambleBytes]);
        mark.push_back((c >> (k % 8)) & 1U ? 0.99 : 0.01);
    }
    const auto look = smoothed_soft(hb.bits, mark, {}, 32);
    const auto again = retimed_bits(hb, mark, look.mark_reference, look.space_reference);
    ASSERT_EQ(again.size(), hb.bits.size());
    auto distance = [&](const std::vector<ToneEnergies>& bits) {
        double sum = 0.0;
        for (std::size_t k = 0; k < bits.size(); ++k) {
            sum += std::norm(bits[k].mark_sum - ideal[k].mark_sum) +
                   std::norm(bits[k].space_sum - ideal[k].space_sum);
        }
        return sum;
    };
    EXPECT_LT(distance(again), 0.05 * distance(hb.bits));
}

// A header burst as the framer hands it on: the bits of `text` (after
// "ZCZC") at Eb/N0 `ebn0`, with the coherent tracker's values as a held
// phase gives them.
std::shared_ptr<HeaderBurst> synthetic_burst(const std::string& text, double ebn0,
                                             std::uint64_t start_bit, std::mt19937& rng) {
    auto b = std::make_shared<HeaderBurst>();
    b->start_bit = start_bit;
    const auto mark_phase = std::polar(1.0, 0.7);
    const auto space_phase = std::polar(1.0, -2.1);
    for (std::size_t k = 0; k < text.size() * 8; ++k) {
        const bool bit = (static_cast<unsigned char>(text[k / 8]) >> (k % 8)) & 1U;
        b->bits.push_back(bit_sample(bit, ebn0, 1.0, mark_phase, space_phase, rng));
        const auto& e = b->bits.back();
        b->stats.add(e);
        b->coherent.push_back(static_cast<float>(
            std::sqrt(ebn0) *
            (std::real(std::complex<double>(e.mark_sum) * std::conj(mark_phase)) -
             std::real(std::complex<double>(e.space_sum) * std::conj(space_phase)))));
        b->coherent_energy.push_back(static_cast<float>(ebn0));
        b->equalised.push_back(0.0f);
        b->equaliser_residual.push_back(1.0f);
        b->time.push_back(6.048 * static_cast<double>(k));
        std::array<ToneEnergies, BitSample::kAround> around;
        around.fill(e);
        b->around.push_back(around);
    }
    for (const auto& e : b->bits) {
        b->llr.push_back(static_cast<float>(b->stats.llr(e)));
    }
    b->coherence = b->weighted_coherence = 0.95;
    b->coherent_noise = 1.0;
    b->strong_bytes = b->bytes();
    return b;
}

// Feeds a burst to the assembler byte by byte, as the framer does (adding
// to the burst the assembler holds), and ends it.
void feed(MessageAssembler& assembler, const HeaderBurst& whole) {
    auto b = std::make_shared<HeaderBurst>();
    b->start_bit = whole.start_bit;
    b->stats = whole.stats;
    b->coherence = whole.coherence;
    b->weighted_coherence = whole.weighted_coherence;
    b->coherent_noise = whole.coherent_noise;
    assembler.set_bit_count(whole.start_bit);
    assembler.header_started(b);
    for (std::size_t k = 0; k < whole.bits.size(); ++k) {
        b->bits.push_back(whole.bits[k]);
        b->coherent.push_back(whole.coherent[k]);
        b->coherent_energy.push_back(whole.coherent_energy[k]);
        b->equalised.push_back(whole.equalised[k]);
        b->equaliser_residual.push_back(whole.equaliser_residual[k]);
        b->time.push_back(whole.time[k]);
        b->around.push_back(whole.around[k]);
        b->llr.push_back(whole.llr[k]);
        if (b->bits.size() % 8 == 0) {
            b->strong_bytes = b->bytes();
            assembler.set_bit_count(whole.start_bit + k + 1);
            if (b->bytes() >= 2) {
                assembler.header_byte(b);
            }
        }
    }
    b->ended = true;
    assembler.header_ended(b);
}

// A burst whose sync was taken two bytes early (it starts with "ZC") or
// late (it lacks the first two bytes) is lined up with the other before
// the two are decoded together; neither alone is sure enough.
TEST(MessageAssembler, LinesUpABurstTwoBytesOff) {
    const std::string header = "ZCZC-WXR-TOR-020103-020209-020091+0045-3650215-KXXX/NWS-";
    const std::string text = header.substr(4);
    struct Case {
        const char* name;
        std::string second;
    };
    const Case cases[] = {{"sync early", "ZC" + text}, {"sync late", text.substr(2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(3);
        std::vector<std::string> printed;
        std::vector<std::string> notes;
        MessageAssembler assembler([&](const std::string& line) { printed.push_back(line); },
                                   [&](const std::string& line) { notes.push_back(line); });
        // Eb/N0 10: one burst alone may leave a wrong character, two do not.
        feed(assembler, *synthetic_burst(text, 10.0, 1000, rng));
        EXPECT_TRUE(printed.empty());
        feed(assembler, *synthetic_burst(c.second, 10.0, 2000, rng));
        EXPECT_EQ(printed, std::vector<std::string>{header});
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
            return n.find("lined up") != std::string::npos;
        }));
    }
}

// A burst that is off by some bits for a while (its clock slipped and
// slipped back in a fade) is surely wrong there: where it contradicts the
// other bursts it is left out, and its certainty does not carry a wrong
// character, here a valid letter of the sender.
TEST(MessageAssembler, LeavesOutABurstWhereItContradictsTheOthers) {
    const std::string header = "ZCZC-WXR-TOR-020103-020209-020091+0045-3650215-KXXX/NWS-";
    const std::string text = header.substr(4);
    int printed_right = 0;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<std::string> printed;
        MessageAssembler assembler([&](const std::string& line) { printed.push_back(line); }, {});
        feed(assembler, *synthetic_burst(text, 7.0, 1000, rng));
        feed(assembler, *synthetic_burst(text, 7.0, 2000, rng));
        // The third burst reads the sender's "XX" one character late:
        // "KXXX/NWS" as "KXX/NWS".
        auto off = synthetic_burst(text, 40.0, 3000, rng);
        const std::size_t from = (text.find("KXXX") + 2) * 8;
        for (auto* v : {&off->coherent, &off->llr}) {
            std::copy(v->begin() + static_cast<std::ptrdiff_t>(from + 8),
                      v->begin() + static_cast<std::ptrdiff_t>(from + 24),
                      v->begin() + static_cast<std::ptrdiff_t>(from));
        }
        std::copy(off->bits.begin() + static_cast<std::ptrdiff_t>(from + 8),
                  off->bits.begin() + static_cast<std::ptrdiff_t>(from + 24),
                  off->bits.begin() + static_cast<std::ptrdiff_t>(from));
        feed(assembler, *off);
        for (const auto& line : printed) {
            EXPECT_EQ(line, header);
        }
        printed_right += printed.empty() ? 0 : 1;
    }
    // What the two good bursts say is printed all the same, where they are sure.
    EXPECT_GE(printed_right, 1);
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
