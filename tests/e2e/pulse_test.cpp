// nimbuswatch --nogui against a real PulseAudio null sink: the test plays
// into the "radio" sink, the program captures its monitor through PortAudio;
// SIGINT and SIGTERM both give an orderly stop with status 0; a sound server
// that dies and comes back is noticed and the device reopened.

#include <signal.h>

#include "e2e_fixture.h"
#include "support/pulse_server.h"

namespace nimbuswatch::test {
namespace {

using namespace std::chrono_literals;

class PulseE2eTest : public E2eTest {
  protected:
    void SetUp() override {
        if (!pulse_available()) {
            GTEST_SKIP() << "PulseAudio is not installed";
        }
        pulse_ = std::make_unique<PulseServer>(dir() / "pulse");
        // A tone of 1 s is enough here; the recording outlasts the test.
        write_settings(
            "[eas]\nenabled = False\n[tone]\nmin_duration = 1.0\nrecord_duration = 30.0\n");
    }

    std::unique_ptr<ChildProcess> start_monitor() {
        ChildOptions o = options({"--nogui"});
        o.unset_env.clear();
        o.unset_env.push_back("NIMBUSWATCH_DEBUG");
        for (const auto& entry : pulse_->client_env()) {
            o.env.push_back(entry);
        }
        return std::make_unique<ChildProcess>(nimbuswatch_binary(), o);
    }

    std::unique_ptr<PulseServer> pulse_;
};

TEST_F(PulseE2eTest, ToneFromTheSoundServerIsHeardAndSigintStopsInOrder) {
    auto monitor = start_monitor();
    ASSERT_TRUE(
        monitor->wait_for_output(ChildProcess::Stream::out, "Press Ctrl+C to stop monitoring", 30s))
        << monitor->out() << monitor->err();
    EXPECT_TRUE(monitor->wait_for_output(ChildProcess::Stream::err,
                                         "[INFO] Nimbuswatch is now monitoring...", 5s));
    EXPECT_NE(monitor->err().find("[INFO] Using audio device: default"), std::string::npos);

    ASSERT_TRUE(pulse_->play_into_radio(to_pcm16(sine(1050, 3.0, 22050, 0.5))));
    EXPECT_TRUE(monitor->wait_for_output(ChildProcess::Stream::err,
                                         "Started 1050Hz tone recording: TONE_1050Hz_", 20s))
        << monitor->err();

    monitor->send_signal(SIGINT);
    const auto status = monitor->wait(30s);
    ASSERT_TRUE(status) << "no exit after SIGINT\n" << monitor->err();
    EXPECT_EQ(status->exit_code, 0) << monitor->err();
    const std::string err = monitor->err();
    EXPECT_NE(err.find("[INFO] Keyboard interrupt received"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] 1050Hz tone recording saved: "), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] Nimbuswatch stopped"), std::string::npos) << err;

    // The tone recording, closed by the stop, is a complete WAV file.
    const auto wavs = files_named(output(), "TONE_1050Hz_", ".wav");
    ASSERT_EQ(wavs.size(), 1u);
    const WavContents audio = read_wav(wavs[0]);
    EXPECT_EQ(audio.rate, 22050);
    EXPECT_GT(audio.samples.size(), 22050u / 2);
}

TEST_F(PulseE2eTest, SigtermAlsoStopsInOrderWithStatus0) {
    auto monitor = start_monitor();
    ASSERT_TRUE(monitor->wait_for_output(ChildProcess::Stream::err,
                                         "Nimbuswatch is now monitoring...", 30s))
        << monitor->err();
    monitor->send_signal(SIGTERM);
    const auto status = monitor->wait(30s);
    ASSERT_TRUE(status) << "no exit after SIGTERM\n" << monitor->err();
    EXPECT_EQ(status->exit_code, 0) << monitor->err();
    EXPECT_NE(monitor->err().find("Nimbuswatch stopped"), std::string::npos);
}

// The sound server dies under a running monitor (a USB receiver unplugged,
// the server restarted) and comes back: the monitor says so, reopens the
// device and records the next alert.
TEST_F(PulseE2eTest, SoundServerKilledAndRestartedIsReportedReopenedAndTheNextAlertRecorded) {
    write_settings("[tone]\nmin_duration = 1.0\nrecord_duration = 30.0\n");
    auto monitor = start_monitor();
    ASSERT_TRUE(monitor->wait_for_output(ChildProcess::Stream::err,
                                         "Nimbuswatch is now monitoring...", 30s))
        << monitor->err();

    // PortAudio may flood standard error when its server dies: the program
    // log is read instead.
    pulse_->kill_daemon();
    ASSERT_TRUE(wait_for_log(output(),
                             "[ERROR] NWRRecorder: [Audio] Audio input stopped delivering audio "
                             "(device: default) - trying to reopen it",
                             30s))
        << program_log(output());
    pulse_->restart();
    ASSERT_TRUE(wait_for_log(output(), "[INFO] NWRRecorder: Audio input restored after ", 60s))
        << program_log(output());

    same::AlertOptions alert;
    alert.header = same_header_now("RWT");
    alert.tone_seconds = 2.0;
    alert.voice_seconds = 2.0;
    alert.lead_silence = 0.5;
    alert.tail_silence = 1.0;
    ASSERT_TRUE(pulse_->play_into_radio(to_pcm16(same::generate_alert(alert))));
    EXPECT_TRUE(wait_for_log(output(), "[INFO] NWRRecorder: EAS recording saved: ", 30s))
        << program_log(output());

    monitor->send_signal(SIGINT);
    const auto status = monitor->wait(30s);
    ASSERT_TRUE(status) << monitor->err();
    EXPECT_EQ(status->exit_code, 0) << monitor->err();
    const auto wavs = files_named(output(), "EAS_RWT_", ".wav");
    ASSERT_EQ(wavs.size(), 1u) << monitor->err();
    EXPECT_NE(samedec_lines(wavs[0], 60.0).find(alert.header), std::string::npos);
    EXPECT_EQ(count_of(program_log(output()), "Audio input stopped delivering audio"), 1u)
        << program_log(output());
}

}  // namespace
}  // namespace nimbuswatch::test
