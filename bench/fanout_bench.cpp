// Cost of the coordinator's fan-out (_audio_callback) per 1024-sample block
// at 22050 Hz: with no consumers (recorder pre-roll only), with the tone
// detector, and with a SAME recording being written (the tone detector is
// paused then, so that figure is the recorder's disk path).
//
// "audio_s" is the audio processed per second of CPU time (real-time factor).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "detection/eas_header.h"
#include "monitor/nwr_recorder.h"

namespace {

using nimbuswatch::config::Config;
using nimbuswatch::monitor::NWRRecorder;
using nimbuswatch::monitor::NWRRecorderOptions;

constexpr int kRate = 22050;
constexpr int kBlock = 1024;

class TempOutput {
  public:
    TempOutput() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nwbench.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempOutput() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Receiver noise with a little speech-band energy; never a 1050 Hz tone.
std::vector<float> noise_block(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        block[static_cast<std::size_t>(i)] =
            noise(rng) + 0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / kRate));
    }
    return block;
}

void run(benchmark::State& state, bool tone, bool recording) {
    TempOutput dir;
    Config config;
    config.output_dir = (dir.path() / "out").string();
    config.eas_enabled = false;
    config.tone_enabled = tone;
    config.pre_buffer_seconds = 10.0;
    NWRRecorderOptions options;
    options.console = nullptr;
    options.out = nullptr;
    auto recorder = std::make_unique<NWRRecorder>(config, nullptr, std::move(options));
    if (recording) {
        nimbuswatch::detection::EASHeader header;
        header.raw = "ZCZC-WXR-TOR-029077+0030-1051700-KXXX/NWS-";
        header.originator = "WXR";
        header.event_code = "TOR";
        recorder->_on_eas_event("header", header);
    }
    std::vector<std::vector<float>> blocks;
    for (unsigned i = 0; i < 16; ++i) {
        blocks.push_back(noise_block(i));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        recorder->_audio_callback(blocks[i++ % blocks.size()], 0);
    }
    state.counters["audio_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
    if (recording) {
        recorder->_on_eas_event("eom", nimbuswatch::detection::EndOfMessage{});
    }
}

void BM_FanOutNoConsumers(benchmark::State& state) {
    run(state, false, false);
}
void BM_FanOutToneDetector(benchmark::State& state) {
    run(state, true, false);
}
void BM_FanOutSameRecording(benchmark::State& state) {
    run(state, true, true);
}

BENCHMARK(BM_FanOutNoConsumers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutToneDetector)->Unit(benchmark::kMicrosecond);
// Bounded, since every block reaches the disk (about 2 KB each).
BENCHMARK(BM_FanOutSameRecording)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
