// Alert audio player figures against a private PulseAudio server (its
// "speaker" null sink):
// - the cost of feed_audio_chunk per 1024-sample block on the feeding
//   (fan-out) thread: while the block is queued, and once the queue is full;
// - the delay from play_alert_tone (which the alert handling calls right
//   after the first header opened the recording) to the cue's first sample
//   arriving from the sink's monitor (so it includes the monitor's own
//   recording latency, asked for at 5 ms).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/alert_audio_player.h"
#include "support/child_process.h"
#include "support/pulse_server.h"
#include "support/temp_dir.h"
#include "util/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nimbuswatch::audio::AlertAudioPlayer;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds from `start` until a sample above 0.01 comes out of the monitor.
double first_sound_after(const nimbuswatch::test::PulseServer& pulse, AlertAudioPlayer& player) {
    std::vector<std::string> env;
    for (const auto& [k, v] : pulse.client_env()) {
        env.push_back(k + "=" + v);
    }
    nimbuswatch::util::SubprocessOptions options;
    options.stdin_mode = nimbuswatch::util::StreamMode::null;
    options.stderr_mode = nimbuswatch::util::StreamMode::null;
    options.environment = env;
    auto pacat = nimbuswatch::util::Subprocess::spawn(
        {nimbuswatch::test::find_program("pacat").string(), "--record", "--device=speaker.monitor",
         "--format=float32le", "--rate=22050", "--channels=1", "--raw", "--latency-msec=5"},
        options);
    nimbuswatch::util::UniqueFd out = pacat.take_stdout();
    std::vector<float> buf(256);
    // Let the recording run steadily first.
    const auto settle = Clock::now() + 500ms;
    while (Clock::now() < settle) {
        if (::read(out.get(), buf.data(), buf.size() * sizeof(float)) <= 0) {
            throw std::runtime_error("pacat ended");
        }
    }
    const auto start = Clock::now();
    player.play_alert_tone(1.0, 1000);
    double delay = -1;
    while (delay < 0 && Clock::now() - start < 5s) {
        const ssize_t n = ::read(out.get(), buf.data(), buf.size() * sizeof(float));
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(float)); ++i) {
            if (std::abs(buf[static_cast<std::size_t>(i)]) > 0.01f) {
                delay = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
        }
    }
    pacat.terminate();
    pacat.wait_for(5s);
    while (player.playing()) {
        std::this_thread::sleep_for(10ms);
    }
    return delay;
}

}  // namespace

int main() {
    if (!nimbuswatch::test::pulse_available()) {
        std::printf("PulseAudio is not installed\n");
        return 1;
    }
    nimbuswatch::test::TempDir dir;
    nimbuswatch::test::PulseServer pulse(dir.path());
    for (const auto& [k, v] : pulse.client_env()) {
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    AlertAudioPlayer player(true, std::nullopt, [](const std::string&) {});

    // Feed cost: the stream waits for a long cue, so nothing drains the
    // queue: blocks 1..200 are queued, later ones dropped.
    const std::vector<float> block(1024, 0.25f);
    std::vector<double> queued_us;
    std::vector<double> dropped_us;
    for (int round = 0; round < 5; ++round) {
        player.play_alert_tone(30.0, 1000);
        player.start_audio_stream(22050);
        for (int i = 0; i < 1200; ++i) {
            const auto t0 = Clock::now();
            player.feed_audio_chunk(block);
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            (i < 200 ? queued_us : dropped_us).push_back(us);
        }
        player.stop();
        std::this_thread::sleep_for(300ms);
    }
    std::printf(
        "feed_audio_chunk per 1024-sample block: queued %.2f us (median), max %.1f us; "
        "queue full %.3f us (median)\n",
        median(queued_us), *std::max_element(queued_us.begin(), queued_us.end()),
        median(dropped_us));

    std::vector<double> delays;
    for (int run = 0; run < 7; ++run) {
        const double d = first_sound_after(pulse, player);
        if (d >= 0) {
            delays.push_back(d * 1000.0);
        }
    }
    if (delays.empty()) {
        std::printf("the cue never reached the sink\n");
        return 1;
    }
    std::printf(
        "play_alert_tone -> cue's first sample out of the sink's monitor: median %.0f ms "
        "(min %.0f, max %.0f, %zu runs)\n",
        median(delays), *std::min_element(delays.begin(), delays.end()),
        *std::max_element(delays.begin(), delays.end()), delays.size());
    return 0;
}
