// nimbuswatch --nogui --input: a generated WAV file and raw PCM on standard
// input run through the whole program; unusable files end with status 1.

#include "e2e_fixture.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "\n" + std::string(60, '=') + "\nNIMBUSWATCH - Monitoring Active\n" +
                            std::string(60, '=') +
                            "\nListening for:\n"
                            "  - EAS SAME headers (ZCZC...NNNN)\n"
                            "  - 1050Hz attention tones (>4 seconds)\n"
                            "\nPress Ctrl+C to stop monitoring\n" +
                            std::string(60, '=') + "\n\n";

TEST_F(E2eTest, GeneratedWavRunsToItsEndWithTheBanner) {
    write_settings("");
    same::AlertOptions alert;
    alert.header = same_header_now("RWT");
    alert.header_bursts = 1;
    alert.tone = same::AttentionTone::None;
    alert.voice_seconds = 0.5;
    alert.eom_bursts = 1;
    alert.lead_silence = 0.2;
    alert.tail_silence = 0.2;
    write_alert_wav(dir() / "alert.wav", alert);

    const RunResult result = run({"--nogui", "--input", "alert.wav"});
    EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(result.out.find(kBanner), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("GUI not available"), std::string::npos);
    const std::string log = program_log(output());
    EXPECT_NE(log.find("Nimbuswatch is now monitoring..."), std::string::npos) << log;
    EXPECT_NE(log.find("Nimbuswatch stopped"), std::string::npos) << log;
}

TEST_F(E2eTest, RawPcmOnStandardInputRunsToEndOfInput) {
    write_settings("[eas]\nenabled = False\n");
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(sine(700, 1.0, 22050, 0.4));
    const RunResult result = run_program(nimbuswatch_binary(), o, std::chrono::seconds(60));
    EXPECT_EQ(result.status.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
    EXPECT_EQ(result.out.find("  - EAS SAME headers"), std::string::npos);
    const std::string log = program_log(output());
    EXPECT_NE(log.find("Audio input: standard input"), std::string::npos) << log;
    EXPECT_NE(log.find("Nimbuswatch stopped"), std::string::npos) << log;
}

// A receiver pipe that hangs (rtl_fm stuck) keeps standard input open with
// nothing in it: after a few seconds that is an error and an issue; audio
// coming again is told, and the end of the pipe still ends the run.
TEST_F(E2eTest, StalledStandardInputIsAnErrorUntilAudioComesAgain) {
    write_settings("[eas]\nenabled = False\n");
    ChildOptions o = options({"--nogui", "--input", "-"});
    o.stdin_data = pcm16_bytes(sine(700, 1.0, 22050, 0.4));
    o.keep_stdin_open = true;
    ChildProcess monitor(nimbuswatch_binary(), o);
    ASSERT_TRUE(monitor.wait_for_output(
        ChildProcess::Stream::err,
        "[ERROR] [Audio] Audio input stopped delivering audio (standard input) - no audio for 5 s",
        60s))
        << monitor.err();
    ASSERT_TRUE(monitor.write_stdin(pcm16_bytes(sine(700, 0.5, 22050, 0.4))));
    EXPECT_TRUE(monitor.wait_for_output(ChildProcess::Stream::err,
                                        "[INFO] Audio input restored after ", 30s))
        << monitor.err();
    monitor.close_stdin();
    const auto status = monitor.wait(30s);
    ASSERT_TRUE(status) << monitor.err();
    EXPECT_EQ(status->exit_code, 0) << monitor.err();
    const std::string log = program_log(output());
    EXPECT_EQ(count_of(log, "Audio input stopped delivering audio"), 1u) << log;
    EXPECT_NE(log.find("End of audio input reached"), std::string::npos) << log;
}

TEST_F(E2eTest, UnusableInputFileEndsWithStatus1AndAClearError) {
    write_settings("[eas]\nenabled = False\n");
    write_wav(dir() / "cd.wav", sine(1000, 0.3, 44100, 0.5), 44100);
    write_file(dir() / "text.wav", "not audio\n");
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"cd.wav",
         "has a sample rate of 44100 Hz, but the monitor runs at 22050 Hz: run with "
         "-r 44100 to read it"},
        {"missing.wav", "missing.wav"},
        {"text.wav", "text.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult result = run({"--nogui", "--input", c.file});
        EXPECT_EQ(result.status.exit_code, 1) << result.err;
        EXPECT_NE(result.out.find("Error: "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
        EXPECT_NE(program_log(output()).find("Error in audio stream: "), std::string::npos);
        EXPECT_EQ(result.out.find("NIMBUSWATCH - Monitoring Active"), std::string::npos);
    }
}

}  // namespace
}  // namespace nimbuswatch::test
