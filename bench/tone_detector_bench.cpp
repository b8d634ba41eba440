// Cost of the attention tone detector on the audio thread: one 1024-sample
// block (two frames) per iteration at 22050 Hz with the coordinator's
// settings, and the CPU time that makes per hour of audio.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "detection/tone_detector.h"

#include "allocation_counter.h"  // shows that analysing audio allocates nothing

namespace {

constexpr int kRate = 22050;
constexpr int kBlock = 1024;
constexpr double kBlocksPerAudioHour = 3600.0 * kRate / kBlock;

enum class Signal { kTone, kNoise, kSilence };

void BM_ToneDetectorBlock(benchmark::State& state) {
    const auto signal = static_cast<Signal>(state.range(0));
    // Ten seconds of audio, cycled.
    std::vector<float> audio(static_cast<std::size_t>(kRate) * 10);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (std::size_t n = 0; n < audio.size(); ++n) {
        switch (signal) {
            case Signal::kTone:
                audio[n] = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * 1050.0 * static_cast<double>(n) / kRate));
                break;
            case Signal::kNoise:
                audio[n] = noise(rng);
                break;
            case Signal::kSilence:
                audio[n] = 0.0f;
                break;
        }
    }
    nimbuswatch::detection::ToneDetector detector(
        kRate, 1050.0, 0.3, 4.0, [](double) {}, 30.0, 180.0, 10.0, 5.0, 9);
    const std::size_t blocks = audio.size() / kBlock;
    std::size_t b = 0;
    const long allocations_before = g_allocations.load();
    for (auto _ : state) {
        detector.process(std::span<const float>(audio).subspan(b * kBlock, kBlock));
        b = (b + 1) % blocks;
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(g_allocations.load() - allocations_before) /
        static_cast<double>(state.iterations());
    state.counters["cpu_s_per_audio_hour"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kBlocksPerAudioHour,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToneDetectorBlock)
    ->ArgName("signal")
    ->Arg(static_cast<int>(Signal::kTone))
    ->Arg(static_cast<int>(Signal::kNoise))
    ->Arg(static_cast<int>(Signal::kSilence))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
