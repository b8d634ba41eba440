// Alerts through the whole program (nimbuswatch --nogui --input FILE): the
// decoder's log lines, the recording with its pre-roll, the alert files; an
// attention tone alone gives a tone recording of the configured length.

#include <cmath>

#include "e2e_fixture.h"

namespace nimbuswatch::test {
namespace {

constexpr int kRate = 22050;

double peak(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    float p = 0.0f;
    for (std::size_t i = begin; i < std::min(end, samples.size()); ++i) {
        p = std::max(p, std::fabs(samples[i]));
    }
    return p;
}

TEST_F(E2eTest, SameAlertIsDecodedAndRecordedOnceWithItsPreRollAndFiles) {
    write_settings("");
    same::AlertOptions alert;
    alert.header = same_header_now("RWT");
    alert.tone_seconds = 2.0;
    alert.voice_seconds = 3.0;
    same::AlertLayout layout;
    write_alert_wav(dir() / "alert.wav", alert, &layout);

    const RunResult result = run({"--nogui", "--input", "alert.wav"});
    ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;

    const std::string log = program_log(output());
    for (int burst = 1; burst <= 3; ++burst) {
        const std::string line = fmt::format(
            "[INFO] NWRRecorder: EAS Header detected (burst {}): {}", burst, alert.header);
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    }
    EXPECT_EQ(count_of(log, "EAS End of Message (NNNN) detected"), 3u) << log;
    EXPECT_EQ(count_of(log, "Starting EAS recording for RWT"), 1u) << log;
    EXPECT_EQ(count_of(log, "EAS recording saved: "), 1u) << log;

    const auto wavs = files_named(output(), "EAS_RWT_", ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_TRUE(files_named(output(), "TONE_", "").empty());
    const std::string base = wavs[0].stem().string();

    std::filesystem::path raw = wavs[0];
    raw.replace_extension(".raw.txt");
    const std::string h = alert.header;
    EXPECT_EQ(read_file(raw), h + "\n" + h + "\n" + h + "\nNNNN\nNNNN\nNNNN\n");

    const std::string alert_log = read_file(output() / "logs" / (base + ".txt"));
    EXPECT_NE(alert_log.find("Nimbuswatch - EAS Alert Log"), std::string::npos);
    EXPECT_NE(alert_log.find("Audio File: " + base + ".wav"), std::string::npos) << alert_log;
    EXPECT_NE(alert_log.find("Raw Header: " + h), std::string::npos) << alert_log;

    // The pre-roll reaches back past the first burst to the lead silence, so
    // the file starts quiet and holds every header burst.
    const WavContents audio = read_wav(wavs[0]);
    EXPECT_EQ(audio.rate, kRate);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::size_t lead = layout.header_bursts.at(0).begin;
    EXPECT_LT(peak(audio.samples, 0, lead / 2), 0.01);
    EXPECT_GT(peak(audio.samples, lead, layout.header_bursts[0].end), 0.3);
    EXPECT_GE(audio.samples.size(), layout.eom_bursts.at(0).begin);
    const double through_bursts = static_cast<double>(layout.header_bursts.at(2).end) / kRate;
    const std::string decoded = samedec_lines(wavs[0], through_bursts + 1.0);
    EXPECT_NE(decoded.find(h), std::string::npos) << decoded;
}

// Every rate a sound card offers decodes SAME alerts, not only the default.
TEST_F(E2eTest, SameAlertIsDecodedAtUnusualSoundCardRates) {
    write_settings("[tone]\nenabled = False\n");
    for (const int rate : {8000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        same::AlertOptions alert;
        alert.header = same_header_now("TOR");
        alert.sample_rate = rate;
        alert.tone = same::AttentionTone::None;
        alert.voice_seconds = 0.5;
        alert.lead_silence = 0.5;
        alert.tail_silence = 0.5;
        const std::string out = fmt::format("out{}", rate);
        // Unpaced from standard input: the rate, not the pacing, is tested here.
        ChildOptions o =
            options({"--nogui", "--input", "-", "-r", std::to_string(rate), "-o", out});
        o.stdin_data = pcm16_bytes(same::generate_alert(alert));
        const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(120));
        ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;
        const std::string log = program_log(dir() / out);
        EXPECT_EQ(count_of(log, "Starting EAS recording for TOR"), 1u) << log;
        EXPECT_EQ(count_of(log, "EAS End of Message (NNNN) detected"), 3u) << log;
        const auto wavs = files_named(dir() / out, "EAS_TOR_", ".wav");
        ASSERT_EQ(wavs.size(), 1u);
        EXPECT_EQ(read_wav(wavs[0]).rate, rate);
    }
}

// Input that ends inside an alert (no end of message heard): the recording
// is closed with a raw log of the headers heard and three NNNN.
TEST_F(E2eTest, AlertCutOffBeforeItsEndOfMessageStillGetsItsRawLog) {
    write_settings("[tone]\nenabled = False\n");
    same::AlertOptions alert;
    alert.header = same_header_now("TOR");
    alert.tone = same::AttentionTone::None;
    alert.voice_seconds = 2.0;
    alert.eom_bursts = 0;
    alert.tail_silence = 0.0;
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(same::generate_alert(alert));
    const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(60));
    ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;

    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "EAS End of Message (NNNN) detected"), 0u) << log;
    EXPECT_EQ(count_of(log, "EAS recording saved: "), 1u) << log;
    const auto wavs = files_named(output(), "EAS_TOR_", ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    std::filesystem::path raw = wavs[0];
    raw.replace_extension(".raw.txt");
    const std::string h = alert.header;
    EXPECT_EQ(read_file(raw), h + "\n" + h + "\n" + h + "\nNNNN\nNNNN\nNNNN\n");
}

TEST_F(E2eTest, AttentionToneAloneGivesOneToneRecordingOfTheConfiguredLength) {
    write_settings(
        "[eas]\nenabled = False\n[tone]\nrecord_duration = 5.0\n[recording]\npre_buffer = 0.0\n");
    std::vector<float> audio(static_cast<std::size_t>(1.0 * kRate), 0.0f);
    const auto tone = sine(1050, 6.0, kRate, 0.5);
    audio.insert(audio.end(), tone.begin(), tone.end());
    audio.resize(audio.size() + static_cast<std::size_t>(6.0 * kRate), 0.0f);
    write_wav(dir() / "tone.wav", audio, kRate);

    const RunResult result = run({"--nogui", "--input", "tone.wav"});
    ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;
    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "1050Hz attention tone detected (duration: "), 1u) << log;
    EXPECT_NE(log.find("Recording will stop in 5.0 seconds"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "1050Hz tone recording saved: "), 1u) << log;

    const auto wavs = files_named(output(), "TONE_1050Hz_", ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_TRUE(files_named(output(), "EAS_", "").empty());
    const WavContents recorded = read_wav(wavs[0]);
    const double seconds = static_cast<double>(recorded.samples.size()) / recorded.rate;
    EXPECT_NEAR(seconds, 5.0, 0.3);
    // It opened while the tone was still sounding.
    EXPECT_GT(peak(recorded.samples, 0, 2048), 0.4);

    const std::string tone_log = read_file(output() / "logs" / (wavs[0].stem().string() + ".txt"));
    EXPECT_NE(tone_log.find("Recording duration: 5.0 seconds"), std::string::npos) << tone_log;
}

// A tone-only alert (no SAME bursts) read as fast as a pipe delivers it is
// recorded as it is when a file is read in real time: the tone's length, the
// pre-roll and the recording's length are audio time.
TEST_F(E2eTest, ToneOnlyAlertPipedAtFullSpeedIsRecordedAsInRealTime) {
    write_settings("[tone]\nrecord_duration = 4.0\n[recording]\npre_buffer = 2.0\n");
    same::AlertOptions alert;
    alert.header_bursts = 0;
    alert.eom_bursts = 0;
    alert.tone_seconds = 5.0;
    alert.voice_seconds = 3.0;
    const std::vector<float> audio = same::generate_alert(alert);
    write_wav(dir() / "tone.wav", audio, kRate);

    std::vector<std::size_t> lengths;
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "piped" : "real time");
        std::filesystem::remove_all(output());
        ChildOptions o = options({"--nogui", "--input", piped ? "-" : "tone.wav"});
        if (piped) {
            o.stdin_data = pcm16_bytes(audio);
        }
        const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(120));
        ASSERT_EQ(result.status.exit_code, 0) << result.out << result.err;
        const auto wavs = files_named(output(), "TONE_1050Hz_", ".wav");
        ASSERT_EQ(wavs.size(), 1u) << program_log(output());
        lengths.push_back(read_wav(wavs[0]).samples.size());
        // 2 s of pre-roll and 4 s of recording.
        EXPECT_NEAR(static_cast<double>(lengths.back()), 6.0 * kRate, 1024.0);
    }
    EXPECT_LE(std::max(lengths[0], lengths[1]) - std::min(lengths[0], lengths[1]), 1024u);
}

}  // namespace
}  // namespace nimbuswatch::test
