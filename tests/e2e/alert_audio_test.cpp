// Alert audio on a speaker through the whole program: a generated alert read
// with --input plays the 1000 Hz cue and then the alert's own audio on the
// "speaker" sink of a private PulseAudio server.

#include "e2e_fixture.h"
#include "support/pulse_server.h"
#include "support/speaker_analysis.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 22050;

TEST_F(E2eTest, AlertPlaysTheCueAndThenItsAudioOnTheSpeaker) {
    if (!pulse_available()) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    PulseServer pulse(dir() / "pulse");
    write_settings("[alerts]\naudio_enabled = True\n");
    same::AlertOptions alert;
    alert.header = same_header_now("TOR");
    alert.tone = same::AttentionTone::Nws1050;
    alert.tone_seconds = 3.0;
    alert.voice_seconds = 1.0;
    alert.lead_silence = 0.5;
    alert.tail_silence = 0.5;
    write_alert_wav(dir() / "alert.wav", alert);

    ChildOptions o = options({"--nogui", "--input", "alert.wav"});
    for (const auto& entry : pulse.client_env()) {
        o.env.push_back(entry);
    }
    PulseServer::SpeakerRecording rec(pulse);
    const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
    const std::vector<float> audio = rec.stop();
    ASSERT_EQ(result.status.exit_code, 0) << result.err;
    const std::string log = program_log(output());
    EXPECT_NE(log.find("[AlertAudio] Playing 1000Hz alert tone for 1.0s on device None"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[AlertAudio] Starting audio stream at 22050Hz"), std::string::npos);
    EXPECT_NE(log.find("[AlertAudio] Stopping audio stream"), std::string::npos);

    // The cue: one second of 1000 Hz at full scale, first.
    const auto cue = active_segment(audio, 0.01f);
    ASSERT_TRUE(cue) << "nothing reached the speaker\n" << log;
    const std::span<const float> all(audio);
    ASSERT_GT(all.size(), cue->begin + kRate + kRate / 2);
    const auto cue_body = all.subspan(cue->begin + 1200, kRate - 2400);
    EXPECT_NEAR(zero_crossing_frequency(cue_body, kRate), 1000.0, 1.0);
    EXPECT_GT(peak(cue_body), 0.97);
    EXPECT_LT(tone_level(cue_body, 1050, kRate), 0.05);
    // Then the alert itself: its 1050 Hz attention tone at its own level.
    bool heard_tone = false;
    for (std::size_t at = cue->begin + kRate; at + 2205 <= all.size() && !heard_tone; at += 2205) {
        const auto window = all.subspan(at, 2205);
        heard_tone = tone_level(window, 1050, kRate) > 0.4 && tone_level(window, 1000, kRate) < 0.1;
    }
    EXPECT_TRUE(heard_tone) << "the alert's attention tone did not follow the cue\n" << log;
}

TEST_F(E2eTest, AttentionTonePlaysTheShortCueAndThenTheTone) {
    if (!pulse_available()) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    PulseServer pulse(dir() / "pulse");
    write_settings(
        "[alerts]\naudio_enabled = True\n[eas]\nenabled = False\n"
        "[tone]\nmin_duration = 1.0\nrecord_duration = 30.0\n");
    std::vector<float> input(kRate / 2, 0.0f);
    const std::vector<float> tone = sine(1050, 4.0, kRate, 0.5);
    input.insert(input.end(), tone.begin(), tone.end());
    input.resize(input.size() + kRate / 2, 0.0f);
    write_wav(dir() / "tone.wav", input, kRate);

    ChildOptions o = options({"--nogui", "--input", "tone.wav"});
    for (const auto& entry : pulse.client_env()) {
        o.env.push_back(entry);
    }
    PulseServer::SpeakerRecording rec(pulse);
    const RunResult result = run_program(nimbuswatch_binary(), o, 120s);
    const std::vector<float> audio = rec.stop();
    ASSERT_EQ(result.status.exit_code, 0) << result.err;
    const std::string log = program_log(output());
    EXPECT_NE(log.find("[AlertAudio] Playing 1050Hz alert tone for 0.5s on device None"),
              std::string::npos)
        << log;

    // 0.5 s of the cue at full scale, then the live tone at its own level.
    const auto cue = active_segment(audio, 0.01f);
    ASSERT_TRUE(cue) << "nothing reached the speaker\n" << log;
    const std::span<const float> all(audio);
    ASSERT_GT(all.size(), cue->begin + kRate);
    const auto cue_body = all.subspan(cue->begin + 1200, kRate / 2 - 2400);
    EXPECT_NEAR(zero_crossing_frequency(cue_body, kRate), 1050.0, 1.0);
    EXPECT_GT(peak(cue_body), 0.97);
    const auto live = active_segment(audio, 0.01f, cue->begin + kRate / 2 + 200);
    ASSERT_TRUE(live) << "no live audio after the cue\n" << log;
    const auto live_body = all.subspan(live->begin, std::min<std::size_t>(live->size(), kRate / 2));
    EXPECT_NEAR(zero_crossing_frequency(live_body, kRate), 1050.0, 1.0);
    EXPECT_NEAR(peak(live_body), 0.5, 0.03);
}

}  // namespace
}  // namespace nimbuswatch::test
