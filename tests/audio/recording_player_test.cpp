// The recording player on a private PulseAudio: a file played to its end,
// a playback stopped early, and files or devices that cannot play.

#include "audio/recording_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/speaker_analysis.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;

class RecordingPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::pulse_available()) {
            GTEST_SKIP() << "PulseAudio is not installed";
        }
        pulse_ = std::make_unique<test::PulseServer>(dir_.path() / "pulse");
        env_ = std::make_unique<test::ScopedEnv>(pulse_->client_env());
    }

    RecordingPlayer::Finished on_finished() {
        return [this](const std::filesystem::path& path, const std::string& error) {
            std::lock_guard lock(mutex_);
            finished_.emplace_back(path.filename().string(), error);
            cv_.notify_all();
        };
    }
    // Waits for the n-th end (60 s at most: the files here are short).
    std::pair<std::string, std::string> wait_finished(std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, 60s, [&] { return finished_.size() >= n; })) {
            return {"", "no end reported"};
        }
        return finished_[n - 1];
    }

    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> pulse_;
    std::unique_ptr<test::ScopedEnv> env_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, std::string>> finished_;
};

TEST_F(RecordingPlayerTest, AFileReachesTheSpeakerWhole) {
    // Stereo at 48 kHz: mixed to mono and played at its own rate.
    const auto path = dir_.path() / "alert.wav";
    std::vector<float> stereo;
    for (float s : test::sine(1000, 1.0, 48000, 0.5)) {
        stereo.push_back(s);
        stereo.push_back(s);
    }
    test::write_wav(path, stereo, 48000, 2);
    RecordingPlayer player(on_finished());
    test::PulseServer::SpeakerRecording rec(*pulse_);
    player.play(path, std::nullopt);
    EXPECT_EQ(wait_finished(), std::make_pair(std::string("alert.wav"), std::string()));
    EXPECT_FALSE(player.playing());
    const std::vector<float> audio = rec.stop();
    const auto seg = test::active_segment(audio);
    ASSERT_TRUE(seg) << "nothing reached the sink";
    EXPECT_NEAR(static_cast<double>(seg->size()), 22050.0, 300.0);
    EXPECT_NEAR(test::zero_crossing_frequency(
                    std::span<const float>(audio.data() + seg->begin + 1000, 15000), 22050),
                1000.0, 2.0);
}

TEST_F(RecordingPlayerTest, StopEndsAPlaybackEarly) {
    const auto path = dir_.path() / "long.wav";
    test::write_wav(path, test::sine(440, 20.0, 22050, 0.3), 22050);
    RecordingPlayer player(on_finished());
    test::PulseServer::SpeakerRecording rec(*pulse_);
    player.play(path, std::nullopt);
    EXPECT_TRUE(player.playing());
    player.stop();
    EXPECT_EQ(wait_finished().second, "");
    EXPECT_FALSE(player.playing());
    const std::vector<float> audio = rec.stop();
    const auto seg = test::active_segment(audio);
    // Far less than the 20 s of the file.
    EXPECT_TRUE(!seg || seg->size() < 22050u * 5) << seg->size();

    // Playing another file stops the one that plays.
    player.play(path, std::nullopt);
    player.play(path, std::nullopt);
    EXPECT_EQ(wait_finished(2).second, "");
    player.stop();
    EXPECT_EQ(wait_finished(3).second, "");
}

TEST_F(RecordingPlayerTest, WhatCannotPlayIsReported) {
    const auto path = dir_.path() / "short.wav";
    test::write_wav(path, test::sine(440, 0.2, 22050, 0.3), 22050);
    test::write_file(dir_.path() / "text.wav", "not a sound file");
    const struct {
        std::filesystem::path file;
        std::optional<int> device;
        const char* reason;
    } cases[] = {
        {dir_.path() / "missing.wav", std::nullopt, "cannot open"},
        {dir_.path() / "text.wav", std::nullopt, "cannot open"},
        {path, 9999, "audio device 9999 has no output"},
    };
    RecordingPlayer player(on_finished());
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        player.play(c.file, c.device);
        const auto [file, error] = wait_finished(++n);
        EXPECT_EQ(file, c.file.filename().string());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(player.playing());
    }
}

}  // namespace
}  // namespace nimbuswatch::audio
