/*
 * Checks the sound file input: which files it refuses, and how it paces blocks on a clock. The
 * reader puts each block into the ring when the clock reaches its due time, and the manual clock
 * moves only when a test advances it. Tests therefore wait until the reader is waiting on the
 * clock, advance it, and then pop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_input.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr int kRate = 22050;
constexpr int kBlock = 1024;

// Call this before advancing the clock: it shows that the reader is held back by the clock and is
// not just late. The assertion returns from this helper only, so a failure is recorded but the
// calling test goes on.
void wait_for_waiter(const util::ManualClock& clock) {
    for (int i = 0; i < 5000 && clock.waiters() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(clock.waiters(), 0) << "the reader never waited for the clock";
}

// Returns the text of the refusal, or an empty string if the file was accepted. Exceptions other
// than AudioError pass through and fail the test. The clock and the ring are declared before the
// input, so they outlive it.
std::string start_error(const std::filesystem::path& path) {
    util::ManualClock clock;
    BlockRing ring(4, kBlock);
    auto input = make_file_input(path, kRate, kBlock, clock);
    try {
        input->start(ring);
    } catch (const AudioError& e) {
        return e.what();
    }
    input->stop();
    return "";
}

TEST(FileInputTest, RefusesUnusableFilesNamingThem) {
    TempDir dir;
    // A readable file at the wrong rate: the input must refuse it and name both rates instead of
    // resampling.
    test::write_wav(dir / "cd.wav", test::sine(1000, 0.5, 44100, 0.5), 44100);
    test::write_file(dir / "notes.wav", "this is not a sound file\n");

    const std::string wrong_rate = start_error(dir / "cd.wav");
    EXPECT_NE(wrong_rate.find("cd.wav"), std::string::npos) << wrong_rate;
    EXPECT_NE(wrong_rate.find("44100 Hz"), std::string::npos) << wrong_rate;
    EXPECT_NE(wrong_rate.find("22050 Hz"), std::string::npos) << wrong_rate;

    for (const char* name : {"missing.wav", "notes.wav"}) {
        SCOPED_TRACE(name);
        const std::string error = start_error(dir / name);
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
    const std::string directory = start_error(dir.path());
    EXPECT_FALSE(directory.empty());
}

TEST(FileInputTest, DeliversFirstChannelPacedOnTheClockThenFinishes) {
    TempDir dir;
    // Stereo: left is a ramp of block numbers, right is constant -0.5; 2.5 blocks.
    const std::size_t frames = kBlock * 2 + kBlock / 2;
    std::vector<float> interleaved(frames * 2);
    // i / kBlock is an integer division, so the left channel holds 0.25, 0.5 and 0.75 in blocks 0,
    // 1 and 2. A mix of both channels would show at once: block 0 would be (0.25 - 0.5) / 2 =
    // -0.125.
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = 0.25f * static_cast<float>(i / kBlock + 1);
        interleaved[2 * i + 1] = -0.5f;
    }
    test::write_wav(dir / "stereo.wav", interleaved, kRate, 2);

    util::ManualClock clock;
    BlockRing ring(8, kBlock);
    auto input = make_file_input(dir / "stereo.wav", kRate, kBlock, clock);
    input->start(ring);

    Block block;
    ASSERT_TRUE(ring.pop(block, 5s));  // block 0 is due at once
    EXPECT_EQ(block.frames, static_cast<std::size_t>(kBlock));
    EXPECT_NEAR(block.samples[0], 0.25f, 1e-3);
    EXPECT_NEAR(block.samples[kBlock - 1], 0.25f, 1e-3);

    // Block 1 is due one block duration later and not a moment before.
    wait_for_waiter(clock);
    // A block lasts 1024 / 22050 s, about 46.4 ms; this stops at about 41.8 ms, short of the due
    // time.
    clock.advance(util::Seconds(0.9 * kBlock / kRate));
    EXPECT_FALSE(ring.pop(block, 50ms));
    EXPECT_FALSE(input->finished());
    // The extra microsecond keeps rounding in the two steps from leaving the clock just short of
    // the due time.
    clock.advance(util::Seconds(0.1 * kBlock / kRate + 1e-6));
    ASSERT_TRUE(ring.pop(block, 5s));
    EXPECT_NEAR(block.samples[0], 0.5f, 1e-3);

    wait_for_waiter(clock);
    // Block 2 is due at two block durations, and the clock already stands a microsecond past one,
    // so a full step reaches it.
    clock.advance(util::Seconds(1.0 * kBlock / kRate));
    ASSERT_TRUE(ring.pop(block, 5s));
    EXPECT_EQ(block.frames, static_cast<std::size_t>(kBlock / 2));  // the short last block
    EXPECT_NEAR(block.samples[0], 0.75f, 1e-3);

    for (int i = 0; i < 5000 && !input->finished(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(input->finished());
    EXPECT_FALSE(ring.pop(block, 0ms));
    input->stop();
}

// The tone is about 21 blocks long and the ring holds 8, so with the clock at rest the reader
// reaches neither the end of the file nor a full ring.
TEST(FileInputTest, StopWhileWaitingForTheClockEndsWithoutFinishing) {
    TempDir dir;
    test::write_wav(dir / "tone.wav", test::sine(1050, 1.0, kRate, 0.5), kRate);
    util::ManualClock clock;
    BlockRing ring(8, kBlock);
    auto input = make_file_input(dir / "tone.wav", kRate, kBlock, clock);
    input->start(ring);
    wait_for_waiter(clock);
    // The manual clock never moves: only the stop can end the wait.
    const auto before = std::chrono::steady_clock::now();
    input->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    // A second stop must be accepted. Neither call may mark the input finished, which stands for
    // the end of the file.
    input->stop();
    EXPECT_FALSE(input->finished());
}

}  // namespace
}  // namespace nimbuswatch::audio
