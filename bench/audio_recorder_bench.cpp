// Cost of the alert audio recorder on the audio thread at 22050 Hz with
// 1024-sample blocks and the coordinator's 10 s pre-roll: write_audio while
// idle and while recording (a flush every 22nd block, amortised), the flush
// block alone, and start_recording writing a full pre-roll.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "recording/audio_recorder.h"

#include "allocation_counter.h"  // shows that write_audio allocates nothing

namespace {

namespace fs = std::filesystem;
using nimbuswatch::recording::AudioRecorder;

constexpr int kRate = 22050;
constexpr int kBlock = 1024;
constexpr double kPreRollSeconds = 10.0;

class ScratchDir {
  public:
    ScratchDir()
        : path_(fs::temp_directory_path() /
                ("nimbuswatch_recorder_bench_" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::vector<float> tone_block() {
    std::vector<float> block(kBlock);
    for (int n = 0; n < kBlock; ++n) {
        block[static_cast<std::size_t>(n)] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1050.0 * n / kRate));
    }
    return block;
}

void BM_WriteAudioIdle(benchmark::State& state) {
    ScratchDir dir;
    AudioRecorder recorder(kRate, dir.path(), kPreRollSeconds);
    const auto block = tone_block();
    const long allocations_before = g_allocations.load();
    for (auto _ : state) {
        recorder.write_audio(block);
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(g_allocations.load() - allocations_before) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteAudioIdle)->Unit(benchmark::kMicrosecond);

void BM_WriteAudioRecording(benchmark::State& state) {
    ScratchDir dir;
    AudioRecorder recorder(kRate, dir.path(), kPreRollSeconds);
    const auto block = tone_block();
    recorder.start_recording("bench");
    std::size_t blocks = 0;
    const long allocations_before = g_allocations.load();
    for (auto _ : state) {
        recorder.write_audio(block);
        // Keep the file at a realistic length (an hour at most).
        if (++blocks == 3600u * kRate / kBlock) {
            state.PauseTiming();
            recorder.start_recording("bench");
            blocks = 0;
            state.ResumeTiming();
        }
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(g_allocations.load() - allocations_before) /
        static_cast<double>(state.iterations());
    recorder.stop_recording();
}
BENCHMARK(BM_WriteAudioRecording)->Unit(benchmark::kMicrosecond);

// Only the block that triggers the one-second write.
void BM_WriteAudioFlushBlock(benchmark::State& state) {
    ScratchDir dir;
    AudioRecorder recorder(kRate, dir.path(), kPreRollSeconds);
    const auto block = tone_block();
    recorder.start_recording("bench");
    std::size_t blocks = 0;
    double slowest = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < 21; ++i) {
            recorder.write_audio(block);
        }
        const auto t0 = std::chrono::steady_clock::now();
        recorder.write_audio(block);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
        if (++blocks == 3600) {
            recorder.start_recording("bench");
            blocks = 0;
        }
    }
    recorder.stop_recording();
    state.counters["slowest_ms"] = slowest * 1e3;
}
BENCHMARK(BM_WriteAudioFlushBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

// start_recording with a full 10 s pre-roll (220500 samples, 441000 bytes),
// creating a new file each time.
void BM_StartRecordingFullPreRoll(benchmark::State& state) {
    ScratchDir dir;
    AudioRecorder recorder(kRate, dir.path(), kPreRollSeconds);
    const auto block = tone_block();
    const int fill_blocks = static_cast<int>(std::ceil(kRate * kPreRollSeconds / kBlock));
    int n = 0;
    double slowest = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < fill_blocks; ++i) {
            recorder.write_audio(block);
        }
        const std::string name = "bench_" + std::to_string(n++ % 8);
        const auto t0 = std::chrono::steady_clock::now();
        recorder.start_recording(name);
        const auto t1 = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
        recorder.stop_recording();
    }
    state.counters["slowest_ms"] = slowest * 1e3;
}
BENCHMARK(BM_StartRecordingFullPreRoll)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
