#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "decode_helper.h"
#include "same/same_encoder.h"

namespace nimbuswatch::same {
namespace {

using test::decode;

const std::string kHeader = "ZCZC-WXR-TOR-020103-020209-020091+0045-3650215-KXXX/NWS-";

AlertOptions short_alert(int rate) {
    AlertOptions o;
    o.sample_rate = rate;
    o.header = kHeader;
    o.tone_seconds = 1.0;
    o.voice_seconds = 1.0;
    return o;
}

struct RateCase {
    int rate;
    double snr_db;  // the noisy run; the same SNR means less noise per bit at 8000 Hz
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.rate << " Hz, noisy run at " << c.snr_db << " dB";
}

class RoundTrip : public ::testing::TestWithParam<RateCase> {};

TEST_P(RoundTrip, CleanSignalGivesEveryBurst) {
    const auto audio = generate_alert(short_alert(GetParam().rate));
    const auto got = decode(audio, GetParam().rate);
    const std::vector<std::string> expected = {kHeader, kHeader, kHeader, "NNNN", "NNNN", "NNNN"};
    EXPECT_EQ(got.lines, expected);
}

TEST_P(RoundTrip, NoisySignalGivesTheHeaderAndNothingWrong) {
    int decoded = 0;
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        auto options = short_alert(GetParam().rate);
        options.snr_db = GetParam().snr_db;
        options.seed = seed;
        const auto got = decode(generate_alert(options), GetParam().rate);
        EXPECT_TRUE(got.others(kHeader).empty()) << got.others(kHeader).front();
        decoded += got.count(kHeader) > 0 ? 1 : 0;
        EXPECT_GE(got.count("NNNN"), 2);
        EXPECT_LE(got.count("NNNN"), 3);
    }
    EXPECT_EQ(decoded, 4);
}

INSTANTIATE_TEST_SUITE_P(Rates, RoundTrip,
                         ::testing::Values(RateCase{8000, 2.0}, RateCase{22050, -2.0},
                                           RateCase{44100, -3.0}, RateCase{48000, -3.0},
                                           RateCase{96000, -5.0}, RateCase{192000, -8.0}),
                         [](const auto& param_info) {
                             return std::to_string(param_info.param.rate);
                         });

// Near the limit, where no burst alone can be decoded, the three bursts
// together are: each is looked at again against the others' decisions,
// coherently, at the transmitter's steady bit clock.
TEST(RoundTrip, ThreeBurstsTogetherDecodeWhereNoneAloneCan) {
    int decoded = 0;
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        auto options = short_alert(22050);
        options.snr_db = -5.5;
        options.seed = seed;
        const auto got = decode(generate_alert(options), 22050);
        EXPECT_EQ(got.others(kHeader), std::vector<std::string>{});
        decoded += got.count(kHeader) > 0 ? 1 : 0;
    }
    EXPECT_GE(decoded, 7);
}

struct ChannelCase {
    const char* name;
    double baud_error;
    double freq_offset_hz;
    double amplitude;
    bool eighth_bit;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class Channel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, DecodesExactly) {
    const auto& c = GetParam();
    auto options = short_alert(22050);
    options.baud_error = c.baud_error;
    options.freq_offset_hz = c.freq_offset_hz;
    options.amplitude = c.amplitude;
    options.eighth_bit = c.eighth_bit;
    options.snr_db = 10.0;
    // Whole 16-bit samples, as the bridge delivers them.
    auto audio = generate_alert(options);
    for (auto& v : audio) {
        v = static_cast<float>(std::lround(v * 32767.0) / 32768.0);
    }
    const auto got = decode(audio, 22050);
    EXPECT_EQ(got.count(kHeader), 3);
    EXPECT_EQ(got.count("NNNN"), 3);
    EXPECT_EQ(got.lines.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, Channel,
    ::testing::Values(ChannelCase{"fast3pct", 0.03, 0.0, 0.5, false},
                      ChannelCase{"slow3pct", -0.03, 0.0, 0.5, false},
                      ChannelCase{"plus30Hz", 0.0, 30.0, 0.5, false},
                      ChannelCase{"minus30Hz", 0.0, -30.0, 0.5, false},
                      ChannelCase{"fast3pct_minus30Hz", 0.03, -30.0, 0.5, false},
                      ChannelCase{"minus50dBFS", 0.0, 0.0, std::pow(10.0, -50.0 / 20.0), false},
                      ChannelCase{"full_scale", 0.0, 0.0, 1.0, false},
                      ChannelCase{"eighth_bit", 0.0, 0.0, 0.5, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RoundTrip, LongestAndUnusualHeadersPassUnchanged) {
    std::string longest = "ZCZC-CIV-EVI";
    for (int i = 0; i < 31; ++i) {
        longest += "-" + std::to_string(100000 + 29 * i);
    }
    // With a shorter sender the longest header ends near the longest burst,
    // and is taken once two bursts are seen to end there.
    const std::string short_sender = longest + "+0600-0010000-WXL58/N-";
    longest += "+0600-0010000-WXL58/NW-";
    const std::pair<std::string, int> headers[] = {
        {longest, 3}, {"ZCZC-EAS-RMT-000000+0000-0010000-TEST    -", 3}, {short_sender, 2}};
    for (const auto& [header, bursts] : headers) {
        SCOPED_TRACE(header);
        auto options = short_alert(22050);
        options.header = header;
        options.snr_db = 6.0;
        const auto got = decode(generate_alert(options), 22050);
        EXPECT_EQ(got.count(header), bursts);
        EXPECT_EQ(got.others(header).size(), 0u);
    }
}

// Headers whose fields mean something odd but whose syntax holds reach the
// reader unchanged; the meaning is for it to judge.
TEST(RoundTrip, OddButWellFormedHeadersAreAllPrinted) {
    const std::string headers[] = {
        "ZCZC-WXR-RWT-020103+0030-0001700-KXXX/NWS-",      // day 000
        "ZCZC-WXR-RWT-020103+0030-3991700-KXXX/NWS-",      // day past 366
        "ZCZC-WXR-RWT-020103+0075-1051700-KXXX/NWS-",      // valid-time minutes 75
        "ZCZC-WXR-RWT-020103+0030-1052460-KXXX/NWS-",      // 2460
        "ZCZC-WXR-RWT-020103-020209+0030-1051700-K/NWS-",  // five-character sender
        "ZCZC-WXR-TOR-020103+0030-1051700-K-",             // one-character sender
        "ZCZC-WXR-RWT-020103+0030-1051700-WXL58/N-",       // seven-character sender
        "ZCZC-WXR-RWT-020103+0030-1051700-kxxx.nws-",      // lower case and "."
        "ZCZC-wxr-RWT-020103+0030-1051700-KXXX/NWS-",      // lower-case originator
    };
    for (const auto& header : headers) {
        SCOPED_TRACE(header);
        for (double snr : {20.0, 3.0}) {
            SCOPED_TRACE(snr);
            auto options = short_alert(22050);
            options.header = header;
            options.snr_db = snr;
            const auto got = decode(generate_alert(options), 22050);
            EXPECT_GE(got.count(header), 2);
            EXPECT_EQ(got.others(header), std::vector<std::string>{});
            EXPECT_EQ(got.count("NNNN"), 3);
        }
    }
}

TEST(RoundTrip, MalformedHeadersAreNeverPrinted) {
    const std::string headers[] = {
        "ZCZC-WXR-RWT-020103+0030-1051700-KXXX/NWS1-",  // nine-character sender
        "ZCZC-WXR-RW1-020103+0030-1051700-KXXX/NWS-",   // digit in the event code
        "ZCZC-WXR-RWT-02010A+0030-1051700-KXXX/NWS-",   // letter in a location
        "ZCZC-WXR-RWT-0201033+0030-1051700-KXXX/NWS-",  // seven-digit location
    };
    for (const auto& header : headers) {
        SCOPED_TRACE(header);
        auto options = short_alert(22050);
        options.header = header;
        const auto got = decode(generate_alert(options), 22050);
        EXPECT_EQ(got.lines, std::vector<std::string>(3, "NNNN"));
    }
}

// A sender may hold "-": one burst cut right after such a "-" looks like a
// complete header with a short sender, and must not be taken for one.
TEST(RoundTrip, ABurstCutInsideTheSenderDoesNotShortenIt) {
    const std::string header = "ZCZC-WXR-TOR-020103+0030-1051700-K-ABC/FM-";
    const std::string cut = header.substr(0, header.find("K-") + 2);
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        std::vector<float> audio(22050, 0.0f);
        for (int i = 0; i < 3; ++i) {
            const auto burst = generate_burst(i == which ? cut : header, 22050);
            audio.insert(audio.end(), burst.begin(), burst.end());
            audio.insert(audio.end(), 22050, 0.0f);
        }
        const auto got = decode(audio, 22050);
        EXPECT_EQ(got.count(header), 2);
        EXPECT_EQ(got.others(header), std::vector<std::string>{});
    }
}

// After a header with a seven-character sender, a faint byte that reads "-"
// (noise, a tail of the transmitter) must not turn the final "-" into the
// sender's eighth character.
TEST(RoundTrip, AFaintByteAfterTheHeaderDoesNotLengthenIt) {
    const std::string header = "ZCZC-WXR-TOR-020103+0030-1051700-WXL58/N-";
    auto burst = generate_burst(header + "-", 22050);
    const auto tail_start = static_cast<std::size_t>(
        static_cast<double>((kPreambleBytes + header.size()) * 8) * 22050 / kBaud);
    for (std::size_t n = tail_start; n < burst.size(); ++n) {
        burst[n] *= 0.03f;
    }
    std::vector<float> audio(22050, 0.0f);
    for (int i = 0; i < 3; ++i) {
        audio.insert(audio.end(), burst.begin(), burst.end());
        audio.insert(audio.end(), 22050, 0.0f);
    }
    add_white_noise(audio, 1e-5, 3);
    const auto got = decode(audio, 22050);
    EXPECT_GE(got.count(header), 2);
    EXPECT_EQ(got.others(header), std::vector<std::string>{});
}

TEST(RoundTrip, FirstHeaderComesRightAfterTheFirstBurst) {
    AlertLayout layout;
    const auto audio = generate_alert(short_alert(22050), &layout);
    const auto got = decode(audio, 22050, 1024);
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.front(), kHeader);
    const auto end_of_burst = layout.header_bursts.front().end;
    ASSERT_GT(got.at_sample.front(), end_of_burst - 22050 / 10);
    // Within 200 ms of audio after the burst ends, counting the 1024-sample
    // block in which it comes out.
    EXPECT_LE(got.at_sample.front(), end_of_burst + 22050 / 5);
}

TEST(RoundTrip, VerboseDiagnosticsNameBurstsAndMessages) {
    const auto got = decode(generate_alert(short_alert(22050)), 22050);
    int bursts = 0;
    int messages = 0;
    for (const auto& d : got.diagnostics) {
        bursts += d.find("decoded burst") != std::string::npos ? 1 : 0;
        messages += d.find("message:") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(bursts, 6);
    EXPECT_EQ(messages, 6);
}

TEST(RoundTrip, BlockSizeDoesNotChangeTheResult) {
    auto options = short_alert(22050);
    options.snr_db = 0.0;
    const auto audio = generate_alert(options);
    const auto one = decode(audio, 22050, 1);
    EXPECT_GT(one.count(kHeader), 0);
    EXPECT_EQ(one.lines, decode(audio, 22050, 4096).lines);
}

}  // namespace
}  // namespace nimbuswatch::same
