/*
 * Runs the PortAudio input against the real library. One test asks for device numbers that do not
 * exist and expects the library's own error text; the other plays a tone into a PulseAudio server
 * and checks the level of the captured blocks. In both, the environment is set before PortAudio is
 * first used, because that decides which devices it finds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/audio_input.h"
#include "support/pulse_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace nimbuswatch::audio {
namespace {

using namespace std::chrono_literals;

// Sets environment variables of this process and restores them afterwards;
// PortAudio (and ALSA under it) reads them when it starts.
using test::ScopedEnv;

TEST(PortAudioInputTest, DeviceThatDoesNotExistIsRefusedWithPortAudiosText) {
    test::TempDir dir;
    ScopedEnv env({test::alsa_pulse_only_env(dir.path())});
    BlockRing ring(4, 1024);
    for (int device : {-5, 4096}) {
        SCOPED_TRACE(device);
        // Creating the input accepts any number; the device is checked in start().
        auto input = make_portaudio_input(device, 22050, 1024);
        try {
            input->start(ring);
            FAIL() << "device opened";
        } catch (const AudioError& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid device"), std::string::npos) << e.what();
        }
        // Stopping must also be allowed after a start that failed.
        input->stop();
    }
}

TEST(PortAudioInputTest, CapturesAToneFromPulseAudioInFullBlocks) {
    if (!test::pulse_available()) {
        GTEST_SKIP() << "PulseAudio is not installed";
    }
    test::TempDir dir;
    test::PulseServer pulse(dir.path());
    ScopedEnv env(pulse.client_env());

    const DeviceList list = list_devices();
    ASSERT_GE(list.default_input, 0);
    bool has_input = false;
    for (const auto& d : list.devices) {
        has_input = has_input || d.max_input_channels > 0;
    }
    EXPECT_TRUE(has_input);

    // Room for 256 x 1024 samples, about 11.9 s, so a slow consumer does not lose the tone.
    BlockRing ring(256, 1024);
    auto input = make_portaudio_input(std::nullopt, 22050, 1024);
    input->start(ring);
    // Another PortAudio user coming and going must not end PortAudio under the stream.
    EXPECT_EQ(list_devices().devices.size(), list.devices.size());
    // Plays on its own thread so that the loop below can pop blocks while the tone sounds.
    std::thread player(
        [&] { pulse.play_into_radio(test::to_pcm16(test::sine(1000, 2.0, 22050, 0.5))); });
    // Keep the loudest block: the tone arrives after some silence.
    double best_rms = 0.0;
    std::size_t blocks = 0;
    Block block;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && best_rms < 0.3) {
        // A timeout is no failure: the loop goes round to check the deadline again.
        if (!ring.pop(block, 100ms)) {
            continue;
        }
        ++blocks;
        // An assertion that returned from here would destroy a thread that has not been joined,
        // which ends the whole process; a plain expectation lets the test reach join().
        EXPECT_EQ(block.frames, 1024u);
        double sum = 0.0;
        for (float s : block.view()) {
            sum += static_cast<double>(s) * s;
        }
        best_rms = std::max(best_rms, std::sqrt(sum / static_cast<double>(block.frames)));
    }
    player.join();
    input->stop();
    EXPECT_GT(blocks, 0u);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(best_rms, 0.5 / std::sqrt(2.0), 0.03);
}

}  // namespace
}  // namespace nimbuswatch::audio
