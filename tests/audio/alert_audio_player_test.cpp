// AlertAudioPlayer against a private PulseAudio server: what reaches its
// "speaker" null sink (recorded from the sink's monitor) for the tone, clips,
// the live stream and its queue, and how runs of the stream hand over.

#include "audio/alert_audio_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/speaker_analysis.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;
using test::active_segment;
using test::peak;
using test::tone_level;
using test::zero_crossing_frequency;

// Sample rate by which the tests turn recorded sample counts into seconds and zero crossings into
// Hz; at this rate 1.0 s of sound is 22050 samples.
constexpr int kRate = 22050;

// The three durations cover a long plateau, a shorter one, and almost none: 0.1 s gives 2205
// samples, of which two 1102-sample ramps take 2204. That last case is therefore left out of the
// full-scale check below, which needs at least 2304 samples.
TEST(AlertTone, SamplesLengthAndFades) {
    const struct {
        double duration;
        std::size_t samples;
    } cases[] = {{1.0, 22050}, {0.5, 11025}, {0.1, 2205}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        const std::vector<float> tone = AlertAudioPlayer::make_tone(c.duration, 1000);
        ASSERT_EQ(tone.size(), c.samples);
        EXPECT_EQ(tone.front(), 0.0f);
        EXPECT_EQ(tone.back(), 0.0f);
        // Full scale between the fades; linear ramps of 1102 samples.
        if (c.samples >= 2 * 1102 + 100) {
            EXPECT_GT(peak(std::span(tone).subspan(1102, c.samples - 2204)), 0.999);
        }
        // All three indices lie in the first ramp, so the expected value is the sine times i /
        // 1101; at i = 551 the gain is about 0.5. Time advances by duration / samples per index.
        // Dividing by samples - 1 would move the phase by about 0.013 rad at i = 1000 of the 1.0 s
        // tone, far beyond the 1e-6 tolerance.
        for (std::size_t i : {100u, 551u, 1000u}) {
            const double expected = std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) *
                                             c.duration / static_cast<double>(c.samples)) *
                                    static_cast<double>(i) / 1101.0;
            EXPECT_NEAR(tone[i], expected, 1e-6) << i;
        }
    }
    // 0.04 s is 882 samples, fewer than one fade.
    EXPECT_THROW(AlertAudioPlayer::make_tone(0.04, 1000), std::invalid_argument);
}

// Sets environment variables of this process for PortAudio (and ALSA under
// it) and restores them afterwards.
using test::ScopedEnv;

// Gives each test its own sound server and a log that the test can wait on. Players are locals of
// the test bodies, so they are destroyed before the fixture members that their log callback writes
// to.
class AlertAudioPlayerTest : public ::testing::Test {
  protected:
    // The order matters: the server has to exist before it can be asked for its client
    // environment, and the environment has to be set before a test creates a player. A skip here
    // also skips the test body, which would otherwise use a null pulse_.
    void SetUp() override {
        if (!test::pulse_available()) {
            GTEST_SKIP() << "PulseAudio is not installed";
        }
        pulse_ = std::make_unique<test::PulseServer>(dir_.path() / "pulse");
        env_ = std::make_unique<ScopedEnv>(pulse_->client_env());
    }

    // The callback captures this, so a player that holds it must not outlive the fixture. It
    // releases the mutex before notifying, so that a woken waiter can take the lock straight away.
    AlertAudioPlayer::LogCallback log_callback() {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            cv_.notify_all();
        };
    }
    // With no device given, the player's log lines name the device as "None", which the expected
    // lines in the tests rely on.
    std::unique_ptr<AlertAudioPlayer> player(bool enabled = true, std::string clip = "",
                                             std::optional<int> device = std::nullopt) {
        return std::make_unique<AlertAudioPlayer>(enabled, device, log_callback(), clip);
    }
    // Compares whole lines against everything logged so far, so a line written before the call
    // counts too. A test that waits for the same line twice has to clear lines_ in between, or the
    // older line satisfies the second wait. Returns false when the timeout passes first.
    bool wait_for_log(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    // For lines whose tail varies, such as error texts. It looks once and does not wait, so call
    // it only after the line must have been written.
    bool logged_starting_with(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    }
    // Returns a copy made under the lock, so a caller can walk it while the player goes on
    // logging. Each call gives a new vector: iterators to be compared must come from one saved
    // copy.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Takes the mutex through lines(), so calling it with mutex_ already held would deadlock.
    std::string all_lines() {
        std::string text;
        for (const auto& l : lines()) {
            text += l + "\n";
        }
        return text;
    }

    // Members are destroyed in reverse order: the environment is restored first, then the server
    // goes, and the directory it works in goes last.
    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> pulse_;
    std::unique_ptr<ScopedEnv> env_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

TEST_F(AlertAudioPlayerTest, ToneReachesTheSpeakerWithItsFrequencyLengthAndFades) {
    auto p = player();
    // Recording begins before the tone is requested, so the start of the fade-in is captured.
    test::PulseServer::SpeakerRecording rec(*pulse_);
    p->play_alert_tone(1.0, 1000);
    ASSERT_TRUE(wait_for_log("[AlertAudio] Alert tone finished, ready for audio streaming"))
        << all_lines();
    const std::vector<float> audio = rec.stop();
    EXPECT_EQ(lines().front(), "[AlertAudio] Playing 1000Hz alert tone for 1.0s on device None");
    EXPECT_FALSE(p->playing());

    const auto seg = active_segment(audio);
    ASSERT_TRUE(seg) << "nothing reached the sink";
    // The tolerance of 40 samples is about 1.8 ms of the 1.0 s tone.
    EXPECT_NEAR(static_cast<double>(seg->size()), 22050.0, 40.0);
    const std::span<const float> tone(audio.data() + seg->begin, seg->size());
    // Measures samples 1102 to 20101 only: past the fade-in and short of the fade-out, which
    // begins near 20948.
    EXPECT_NEAR(zero_crossing_frequency(tone.subspan(1102, 19000), kRate), 1000.0, 1.0);
    EXPECT_GT(peak(tone.subspan(2000, 18000)), 0.97);
    // The fades: quiet at both ends, half way up in the middle of each ramp.
    EXPECT_LT(peak(tone.subspan(0, 50)), 0.06);
    EXPECT_LT(peak(tone.subspan(tone.size() - 50, 50)), 0.06);
    // Ramp samples 530 to 569 have a gain of 530/1101 to 569/1101, or 0.48 to 0.52. One period of
    // 1000 Hz is about 22 samples, so a window of 40 is sure to hold a crest. In the same way the
    // first 50 samples stay under 50/1101, about 0.045, which is why 0.06 is the limit at the
    // ends.
    EXPECT_NEAR(peak(tone.subspan(530, 40)), 0.5, 0.04);
    EXPECT_NEAR(peak(tone.subspan(tone.size() - 570, 40)), 0.5, 0.04);
}

// A clip that is missing falls back to the requested tone, while a clip that exists but cannot be
// decoded is reported as an error and plays nothing, not even the tone. The stereo clip also shows
// the mixdown: 0.8 on the left and 0 on the right average to the 0.4 expected at the sink.
TEST_F(AlertAudioPlayerTest, ClipChoices) {
    // Stereo at 44100 Hz: 600 Hz on the left, silence on the right, 0.5 s.
    std::vector<float> stereo;
    for (float v : test::sine(600, 0.5, 44100, 0.8)) {
        stereo.push_back(v);
        stereo.push_back(0.0f);
    }
    test::write_wav(dir_.path() / "stereo.wav", stereo, 44100, 2);
    test::write_file(dir_.path() / "broken.wav", "RIFF this is no sound file at all");

    const struct {
        const char* name;
        std::string clip;
        std::string first_line;
        std::string last_line;
        double freq;       // 0: nothing may reach the sink
        double length_s;   // at the sink
        double amplitude;  // peak at the sink
    } cases[] = {
        {"stereo 44100 Hz clip", (dir_.path() / "stereo.wav").string(),
         "[AlertAudio] Playing alert audio clip: " + (dir_.path() / "stereo.wav").string(),
         "[AlertAudio] Alert audio clip finished, ready for audio streaming", 600, 0.5, 0.4},
        {"missing clip", (dir_.path() / "missing.wav").string(),
         "[AlertAudio] Playing 1000Hz alert tone for 1.0s on device None",
         "[AlertAudio] Alert tone finished, ready for audio streaming", 1000, 1.0, 1.0},
        {"undecodable clip", (dir_.path() / "broken.wav").string(),
         "[AlertAudio] Playing alert audio clip: " + (dir_.path() / "broken.wav").string(), "", 0,
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The cases share one log. Without this, wait_for_log() and front() could see lines of
            // the case before; that case's player is already gone, as it lives inside the loop
            // body.
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        auto p = player(true, c.clip);
        test::PulseServer::SpeakerRecording rec(*pulse_);
        p->play_alert_tone(1.0, 1000);
        if (c.freq == 0) {
            // A failed sound writes no closing line to wait for, so the test polls playing()
            // instead, for at most 500 x 10 ms = 5 s.
            for (int i = 0; i < 500 && p->playing(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(logged_starting_with("[AlertAudio] Error playing alert sound: "))
                << all_lines();
            // Gives a sound that was started by mistake time to reach the monitor before the
            // recording ends.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(active_segment(rec.stop())) << "an undecodable clip was played";
            continue;
        }
        ASSERT_TRUE(wait_for_log(c.last_line)) << all_lines();
        const std::vector<float> audio = rec.stop();
        EXPECT_EQ(lines().front(), c.first_line);
        const auto seg = active_segment(audio, 0.01f);
        ASSERT_TRUE(seg);
        EXPECT_NEAR(static_cast<double>(seg->size()) / kRate, c.length_s, 0.02);
        const std::span<const float> sound(audio.data() + seg->begin, seg->size());
        // Cuts 1200 samples from each end, which clears the 1102-sample fades of the fallback
        // tone. Of the clip's 11025 samples about 8600 remain.
        EXPECT_NEAR(zero_crossing_frequency(sound.subspan(1200, sound.size() - 2400), kRate),
                    c.freq, 2.0);
        EXPECT_NEAR(peak(sound), c.amplitude, 0.03);
    }
}

// 0.04 s is the length that make_tone() refuses with an exception. Through play_alert_tone() the
// same failure must surface as a log line and a cleared playing state, not as an exception in the
// caller.
TEST_F(AlertAudioPlayerTest, ToneTooShortForItsFadesPlaysNothing) {
    auto p = player();
    test::PulseServer::SpeakerRecording rec(*pulse_);
    p->play_alert_tone(0.04, 1000);
    for (int i = 0; i < 500 && p->playing(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(p->playing());
    EXPECT_TRUE(logged_starting_with("[AlertAudio] Error playing alert sound: ")) << all_lines();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(active_segment(rec.stop()));
}

TEST_F(AlertAudioPlayerTest, LiveStreamCarriesTheFedAudio) {
    auto p = player();
    test::PulseServer::SpeakerRecording rec(*pulse_);
    p->feed_audio_chunk(std::vector<float>(1024, 0.9f));  // before the start: dropped
    p->start_audio_stream(kRate);
    EXPECT_TRUE(p->streaming());
    // 40 blocks of 1024 are 40960 samples. The length check below allows 100 samples either way,
    // so the loss of a single block would fail it.
    const std::vector<float> sine = test::sine(440, 40 * 1024.0 / kRate, kRate, 0.5);
    for (std::size_t i = 0; i + 1024 <= sine.size(); i += 1024) {
        p->feed_audio_chunk(std::span(sine).subspan(i, 1024));
    }
    std::this_thread::sleep_for(2500ms);  // 1.86 s of audio plays out
    p->stop_audio_stream();
    EXPECT_FALSE(p->streaming());
    p->feed_audio_chunk(std::vector<float>(1024, 0.9f));  // after the stop: dropped
    ASSERT_TRUE(wait_for_log("[AlertAudio] Audio stream thread stopped")) << all_lines();
    const std::vector<float> audio = rec.stop();

    // Kept in one copy because the searches below compare the result of find() with end() of the
    // same vector.
    const auto l = lines();
    EXPECT_EQ(l.front(), "[AlertAudio] Starting audio stream at 22050Hz");
    EXPECT_NE(std::find(l.begin(), l.end(), "[AlertAudio] Stopping audio stream"), l.end());
    EXPECT_NE(std::find(l.begin(), l.end(), "[AlertAudio] Audio stream finished"), l.end());
    const auto seg = active_segment(audio, 0.01f);
    ASSERT_TRUE(seg);
    EXPECT_NEAR(static_cast<double>(seg->size()), 40 * 1024.0, 100.0);
    const std::span<const float> sound(audio.data() + seg->begin, seg->size());
    EXPECT_NEAR(zero_crossing_frequency(sound, kRate), 440.0, 1.0);
    EXPECT_NEAR(peak(sound), 0.5, 0.02);  // the 0.9 blocks never played
    // The two blocks fed outside the run were discarded without being counted; the counter stands
    // for blocks that found the queue full.
    EXPECT_EQ(p->dropped_blocks(), 0u);
}

TEST_F(AlertAudioPlayerTest, StreamWaitsForTheCueAndItsQueueDropsThe201stBlock) {
    auto p = player();
    test::PulseServer::SpeakerRecording rec(*pulse_);
    // The cue has to be requested first: the stream is started while the cue is playing and must
    // hold its audio back until the cue is over.
    p->play_alert_tone(1.0, 1000);
    p->start_audio_stream(kRate);
    // 200 blocks of 500 Hz wait in the queue while the cue plays; the 201st
    // (3000 Hz) finds it full.
    constexpr std::size_t kFrames = 256;
    // One block longer than what is fed, so rounding the duration to samples cannot leave the
    // 200th block short.
    const std::vector<float> low = test::sine(500, 201 * kFrames / double(kRate), kRate, 0.5);
    // All 201 feeds must happen within the 1.0 s cue. Once the cue is over the stream begins to
    // drain the queue, and the last block would find room.
    for (std::size_t b = 0; b < 200; ++b) {
        p->feed_audio_chunk(std::span(low).subspan(b * kFrames, kFrames));
    }
    p->feed_audio_chunk(test::sine(3000, kFrames / double(kRate), kRate, 0.5));
    EXPECT_EQ(p->dropped_blocks(), 1u);
    ASSERT_TRUE(wait_for_log("[AlertAudio] Alert tone finished, ready for audio streaming"));
    // 200 x 256 = 51200 samples last about 2321 ms; the extra 700 ms allows for opening the stream
    // and for buffered audio.
    std::this_thread::sleep_for(200 * kFrames * 1000ms / kRate + 700ms);
    p->stop();
    const std::vector<float> audio = rec.stop();

    const auto seg = active_segment(audio, 0.01f);
    ASSERT_TRUE(seg);
    const std::span<const float> all(audio.data() + seg->begin, seg->size());
    // Cue and live audio form one active segment, so it must span 22050 + 51200 samples, less 200
    // for the edges: more than 73050.
    ASSERT_GT(all.size(), 22050u + 200 * kFrames - 200);
    // First the whole cue, then the queued live audio, nothing on top.
    EXPECT_NEAR(zero_crossing_frequency(all.subspan(1200, 19000), kRate), 1000.0, 1.0);
    // The queued audio is 500 Hz, so any 500 Hz within the cue's samples would mean that the
    // stream did not wait.
    EXPECT_LT(tone_level(all.subspan(0, 22000), 500, kRate), 0.01);
    // Searches again from just past the cue's 22050 samples, so that the live part is measured
    // alone.
    const auto live = active_segment(audio, 0.01f, seg->begin + 22100);
    ASSERT_TRUE(live);
    EXPECT_NEAR(static_cast<double>(live->size()), 200.0 * kFrames, 300.0);
    const std::span<const float> queued(audio.data() + live->begin, live->size());
    EXPECT_NEAR(zero_crossing_frequency(queued, kRate), 500.0, 1.0);
    EXPECT_LT(tone_level(queued, 3000, kRate), 0.005);
}

// A stream is started again at once after a stop, when the first run's thread may still be winding
// down. That thread must end by itself without clearing the new run's state or taking part in its
// playback.
TEST_F(AlertAudioPlayerTest, StopThenStartLeavesExactlyOneStreamThread) {
    auto p = player();
    test::PulseServer::SpeakerRecording rec(*pulse_);
    p->start_audio_stream(kRate);
    // Silent on purpose: whatever the first run still plays cannot show up in the segment measured
    // at the end.
    p->feed_audio_chunk(std::vector<float>(1024, 0.0f));
    p->stop_audio_stream();
    p->start_audio_stream(kRate);
    EXPECT_TRUE(p->streaming());
    const std::vector<float> sine = test::sine(700, 20 * 1024.0 / kRate, kRate, 0.4);
    for (std::size_t i = 0; i + 1024 <= sine.size(); i += 1024) {
        p->feed_audio_chunk(std::span(sine).subspan(i, 1024));
    }
    for (int i = 0; i < 300 && p->stream_threads_alive() != 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(p->stream_threads_alive(), 1);
    // Long enough for the 20 x 1024 samples, about 0.93 s, to play out before the state is checked
    // again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p->streaming());  // the old thread did not end the new run
    EXPECT_EQ(p->stream_threads_alive(), 1);
    p->stop();
    const std::vector<float> audio = rec.stop();
    const auto seg = active_segment(audio, 0.01f);
    ASSERT_TRUE(seg);
    // Played once, by one thread: its length and level, not doubled.
    EXPECT_NEAR(static_cast<double>(seg->size()), 20 * 1024.0, 100.0);
    EXPECT_NEAR(peak(std::span(audio).subspan(seg->begin, seg->size())), 0.4, 0.02);
}

TEST_F(AlertAudioPlayerTest, DisabledPlayerDoesNothing) {
    auto p = player(false);
    p->play_alert_tone(1.0, 1000);
    p->start_audio_stream(kRate);
    p->feed_audio_chunk(std::vector<float>(1024, 0.5f));
    EXPECT_FALSE(p->playing());
    EXPECT_FALSE(p->streaming());
    // Time for a thread started in spite of the disabled state to write a line; without the wait
    // an empty log would prove little.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(lines().empty()) << all_lines();
    // set_enabled applies to what starts afterwards.
    p->set_enabled(true);
    p->play_alert_tone(0.5, 1050);
    // Waits for the start of the tone only, so the player is destroyed while the tone may still be
    // sounding.
    EXPECT_TRUE(wait_for_log("[AlertAudio] Playing 1050Hz alert tone for 0.5s on device None"));
}

TEST_F(AlertAudioPlayerTest, StopClearsThePlayingStateAtOnce) {
    auto p = player();
    p->play_alert_tone(5.0, 1000);
    // Read directly after the call, so play_alert_tone() must set the state before it returns. The
    // same holds for stop() clearing it, long before the 5 s tone would have ended.
    EXPECT_TRUE(p->playing());
    p->stop();
    EXPECT_FALSE(p->playing());
    p->play_alert_tone(1.0, 1000);  // not skipped
    EXPECT_TRUE(p->playing());
    // The stopped sound also writes its closing line: wait for the second one.
    for (int i = 0; i < 1000 && p->playing(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(p->playing());
    std::size_t plays = 0;
    // Adds 1 for each matching line. The prefix stops before the duration, so it matches both the
    // 5.0 s and the 1.0 s tone.
    for (const auto& l : lines()) {
        plays += l.starts_with("[AlertAudio] Playing 1000Hz alert tone for ");
    }
    EXPECT_EQ(plays, 2u) << all_lines();
    EXPECT_TRUE(wait_for_log("[AlertAudio] All audio stopped"));
}

TEST_F(AlertAudioPlayerTest, SetDeviceDuringAStreamKeepsTheRunningStreamsDevice) {
    auto p = player();
    test::PulseServer::SpeakerRecording rec(*pulse_);
    p->start_audio_stream(kRate);
    // This comes right after the start, possibly before the stream has been opened, so the run
    // must use the device that was set when start_audio_stream() was called.
    p->set_device(4096);  // no such device
    const std::vector<float> sine = test::sine(900, 10 * 1024.0 / kRate, kRate, 0.3);
    for (std::size_t i = 0; i + 1024 <= sine.size(); i += 1024) {
        p->feed_audio_chunk(std::span(sine).subspan(i, 1024));
    }
    std::this_thread::sleep_for(1200ms);
    p->stop_audio_stream();
    ASSERT_TRUE(wait_for_log("[AlertAudio] Audio stream thread stopped")) << all_lines();
    const auto seg = active_segment(rec.stop(), 0.01f);
    ASSERT_TRUE(seg) << all_lines();
    // Has to be checked before the second start: the log is never cleared here, and that start is
    // meant to add just such a line.
    EXPECT_FALSE(logged_starting_with("[AlertAudio] Error opening audio stream: "));

    p->start_audio_stream(kRate);  // the next stream uses the new device
    // No one calls stop here: streaming() has to turn false by itself once opening the device has
    // failed.
    for (int i = 0; i < 300 && p->streaming(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(p->streaming());
    EXPECT_TRUE(logged_starting_with("[AlertAudio] Error opening audio stream: ")) << all_lines();
}

}  // namespace
}  // namespace nimbuswatch::audio
